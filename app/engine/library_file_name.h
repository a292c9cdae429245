// How a library file name written the Windows way ("kovinit_SCSI.dll") becomes the file
// name of this platform. The suffix is a constant chosen by the build (one small source
// file per platform), so the mapping itself reads the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace kov::batch {

// The platform's suffix for shared libraries: ".so" on POSIX systems, ".dll" on Windows.
extern const char* const kLibrarySuffix;

// name with a trailing ".dll" (any letter case) replaced by suffix; any other name is
// returned unchanged.
std::string MapLibraryFileName(std::string_view name, std::string_view suffix);

// MapLibraryFileName with this platform's suffix.
inline std::string PlatformLibraryFileName(std::string_view name) {
    return MapLibraryFileName(name, kLibrarySuffix);
}

}  // namespace kov::batch
