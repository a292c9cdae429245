#include "path_rules.h"

namespace kov::config {

bool IsPathSeparator(char c) {
    return c == '/';
}

bool IsAbsolutePath(std::string_view name) {
    return !name.empty() && name.front() == '/';
}

// "/" is an ordinary directory here: relative names are always resolved against it.
bool PrefixesRelativeNames(std::string_view) {
    return true;
}

}  // namespace kov::config
