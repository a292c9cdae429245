// Image and signature files for format tests: bytes that differ from sector to sector, so
// a sector written to the wrong place or twice shows in the image's digest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace kov::testing {

// Writes `size` such bytes to path and returns them.
inline std::string WriteImageFile(const std::filesystem::path& path, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + i / 2048) & 0xFF);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

}  // namespace kov::testing
