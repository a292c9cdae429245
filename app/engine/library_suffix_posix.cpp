/*
 * Gives POSIX builds the ".so" suffix that PlatformLibraryFileName appends.
 */
#include "library_file_name.h"

namespace kov::batch {

const char* const kLibrarySuffix = ".so";

}  // namespace kov::batch
