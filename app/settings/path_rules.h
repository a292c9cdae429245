// How settings file names are joined with the settings file's directory. The platform's
// path syntax lives here (one implementation file per platform), so the settings logic
// reads the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace kov::config {

// True for the platform's directory separators ('/' on POSIX; '\' and '/' on Windows).
bool IsPathSeparator(char c);

// True when the name does not depend on a base directory: "/..." on POSIX; on Windows a
// name with a drive ("C:..."), a UNC name or one starting at the root of the drive ("\...").
bool IsAbsolutePath(std::string_view name);

// True when relative names are prefixed with `directory` (which ends with a separator or
// is empty). On Windows a bare drive root such as "C:\" (3 characters or fewer) is not
// prefixed, so names there are used unchanged; on POSIX every directory is.
bool PrefixesRelativeNames(std::string_view directory);

// The full name of a settings file name: absolute names unchanged, relative ones joined
// with `directory` when PrefixesRelativeNames(directory).
std::string ResolveSettingsPath(std::string_view directory, std::string_view name);

}  // namespace kov::config
