#include "path_rules.h"

namespace kov::config {

bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsAbsolutePath(std::string_view name) {
    if (!name.empty() && IsPathSeparator(name.front())) {
        return true;  // "\dir\file" (root of the current drive) or "\\server\share"
    }
    const bool driveLetter =
        name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return driveLetter;  // "C:\dir\file", and "C:file", which no directory prefix can mend
}

// At a drive root such as "C:\" names are used unchanged.
bool PrefixesRelativeNames(std::string_view directory) {
    return directory.size() > 3;
}

}  // namespace kov::config
