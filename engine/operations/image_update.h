// Rewriting the token's CD-ROM image: sector by sector with read-back (older COS) or as a
// signed update carried in APDUs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apdu.h"
#include "kovinit.h"
#include "platform.h"

namespace kov::operations {

inline constexpr size_t FILE_READ_PIECE = 102400;

// An allocator whose elements start uninitialised when no value is given: the file read
// overwrites every byte, so a 64 MiB image is not zeroed first for nothing.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    explicit UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using FileBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// The whole file, read in 102400-byte pieces; nullopt when it cannot be opened or read.
// An empty file is returned as an empty vector.
std::optional<FileBytes> ReadWholeFile(const std::string& path);

// Sends the image in consecutive sectors from 0 (2048 bytes each, the last one shorter)
// with WriteImageSector. Returns Success; ImageFileError when the file cannot be read or
// is empty (nothing sent); ImageUpdateFailed at the first sector whose write or read-back
// fails or reads back different from what was written (later sectors are not sent).
int WriteImageUnsigned(platform::Platform& platform, KovHandle device,
                       const std::string& imagePath);

// Sends the signature file (80 FC 18 00), then the image in 2048-byte middle sectors
// (80 FC 18 01) and one last sector (80 FC 18 02), each with its 4-byte big-endian sector
// number. true when every command got 0x9000. A missing or empty signature sends nothing;
// a missing or empty image fails after the signature.
bool WriteImageSigned(transport::Transmitter& link, KovHandle device, const std::string& imagePath,
                      const std::string& signaturePath);

}  // namespace kov::operations
