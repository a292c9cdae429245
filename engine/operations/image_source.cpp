/*
 * Opens image and signature files from disk after checking their sizes, and wraps an image in a
 * FileImage that reads from the same open file on demand. OpenImage reads the whole image through
 * once and discards the bytes, so an unreadable file is refused before any sector is sent.
 */
#include "image_source.h"

#include <algorithm>

#include "regular_file.h"

namespace kov::operations {

using platform::FileStatus;
using platform::RegularFile;

namespace {

// Owns the open file; ReadAt succeeds only when the file layer reports Ok.
class FileImage final : public ImageSource {
  public:
    explicit FileImage(RegularFile file) : file_(std::move(file)) {}
    uint64_t Size() const override { return file_.Size(); }
    bool ReadAt(uint64_t offset, uint8_t* out, size_t length) override {
        return file_.ReadAt(offset, out, length) == FileStatus::Ok;
    }

  private:
    RegularFile file_;
};

}  // namespace

std::shared_ptr<ImageSource> StreamedImageFiles::OpenImage(const std::string& path) {
    RegularFile file;
    if (file.Open(path) != FileStatus::Ok || file.Size() == 0 || file.Size() > MAX_IMAGE_SIZE) {
        return nullptr;
    }
    // One buffer is reused and overwritten on each pass, so memory stays at one piece however
    // large the image is.
    std::vector<uint8_t> piece(FILE_READ_PIECE);
    for (uint64_t offset = 0; offset < file.Size(); offset += FILE_READ_PIECE) {
        // The last piece is the remainder: a 250000-byte file reads 102400, 102400, then 45200
        // bytes.
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(FILE_READ_PIECE, file.Size() - offset));
        if (file.ReadAt(offset, piece.data(), length) != FileStatus::Ok) {
            return nullptr;
        }
    }
    return std::make_shared<FileImage>(std::move(file));
}

std::shared_ptr<const SignatureBytes> StreamedImageFiles::ReadSignature(const std::string& path) {
    RegularFile file;
    if (file.Open(path) != FileStatus::Ok || file.Size() == 0 ||
        file.Size() > MAX_SIGNATURE_LENGTH) {
        return nullptr;
    }
    auto bytes = std::make_shared<SignatureBytes>(static_cast<size_t>(file.Size()));
    if (file.ReadAt(0, bytes->data(), bytes->size()) != FileStatus::Ok) {
        return nullptr;
    }
    return bytes;
}

}  // namespace kov::operations
