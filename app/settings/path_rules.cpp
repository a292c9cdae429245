/*
 * Prefixes a relative settings file name with the directory when the platform's rules allow, and
 * returns absolute names unchanged.
 */
#include "path_rules.h"

namespace kov::config {

std::string ResolveSettingsPath(std::string_view directory, std::string_view name) {
    if (IsAbsolutePath(name) || !PrefixesRelativeNames(directory)) {
        return std::string(name);
    }
    return std::string(directory) + std::string(name);
}

}  // namespace kov::config
