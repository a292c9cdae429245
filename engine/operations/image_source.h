// Where a format's image and signature bytes come from: read from disk for each format
// (the nine-slot table's FormatToken), or held in memory and shared by concurrent formats
// (a station: station/shared_image_cache.h). Either way both are checked before the
// first command of the update goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/apdu.h"

namespace kov::operations {

// Files are read in pieces of this size; only one piece of a streamed image is held at a
// time.
inline constexpr size_t FILE_READ_PIECE = 102400;
// Largest image accepted. Real tokens' CD-ROM partitions hold tens to hundreds of MiB; the
// 32-bit sector number could address 8 TiB. 4 GiB refuses only files that are not a
// token's image (a sparse file, a disk image picked by mistake) before anything is sent.
inline constexpr uint64_t MAX_IMAGE_SIZE = uint64_t{1} << 32;
// Longest signature: what one plain command can carry (three-byte Lc, no Le).
inline constexpr uint32_t MAX_SIGNATURE_LENGTH = transport::APDU_BUFFER_SIZE - 7;

// The bytes of one image, for one format (one thread) at a time.
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() const = 0;
    // Copies length bytes at offset into out; false when they can no longer be read (the
    // file shrank or failed since it was checked). Blocks on the file system.
    virtual bool ReadAt(uint64_t offset, uint8_t* out, size_t length) = 0;
};

using SignatureBytes = std::vector<uint8_t>;

class ImageFiles {
  public:
    virtual ~ImageFiles() = default;
    // The image at path when it is a regular file of 1 to MAX_IMAGE_SIZE bytes that can be
    // read through to its end; nullptr otherwise (not a regular file, missing, empty, too
    // large: refused before it is read). Blocks on the file system. Any thread.
    virtual std::shared_ptr<ImageSource> OpenImage(const std::string& path) = 0;
    // The whole signature at path when it is a readable regular file of 1 to
    // MAX_SIGNATURE_LENGTH bytes (its length checked before it is read); nullptr
    // otherwise. Blocks on the file system. Any thread.
    virtual std::shared_ptr<const SignatureBytes> ReadSignature(const std::string& path) = 0;
};

// Reads the files for each format: the image is read through once when it is opened, so a
// file that cannot be read is found before the first sector goes out, then read again
// piece by piece while it is sent (from the page cache, as a rule): memory does not grow
// with the image.
class StreamedImageFiles final : public ImageFiles {
  public:
    std::shared_ptr<ImageSource> OpenImage(const std::string& path) override;
    std::shared_ptr<const SignatureBytes> ReadSignature(const std::string& path) override;
};

}  // namespace kov::operations
