/*
 * Maps a library file name written the Windows way to another suffix: a name ending in ".dll", in
 * any letter case, loses those four characters and takes the given suffix instead.
 */
#include "library_file_name.h"

#include <algorithm>
#include <cctype>

namespace kov::batch {

std::string MapLibraryFileName(std::string_view name, std::string_view suffix) {
    constexpr std::string_view kWindowsSuffix = ".dll";
    // A name no longer than the suffix, ".dll" itself included, is returned whole, so the result
    // is never a bare suffix.
    if (name.size() <= kWindowsSuffix.size()) {
        return std::string(name);
    }
    const std::string_view tail = name.substr(name.size() - kWindowsSuffix.size());
    const bool isDll =
        std::equal(tail.begin(), tail.end(), kWindowsSuffix.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (!isDll) {
        return std::string(name);
    }
    std::string mapped(name.substr(0, name.size() - kWindowsSuffix.size()));
    mapped += suffix;
    return mapped;
}

}  // namespace kov::batch
