#include "image_update.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kov::operations {

using transport::IMAGE_SECTOR_SIZE;
using transport::SW_SUCCESS;

namespace {

ImageFiles& FilesOf(const FormatHooks& hooks) {
    static StreamedImageFiles streamed;  // stateless
    return hooks.images != nullptr ? *hooks.images : streamed;
}

// Reads the image a piece at a time and hands every sector to send(number, bytes, length,
// last) in order, reporting the bytes sent. false at the first piece that cannot be read
// or the first send that fails.
template <typename Send>
bool ForEachSector(ImageSource& image, FormatProgress* progress, Send&& send) {
    std::vector<uint8_t> piece(FILE_READ_PIECE);  // a whole number of sectors
    const uint64_t size = image.Size();
    uint32_t sector = 0;
    for (uint64_t offset = 0; offset < size; offset += FILE_READ_PIECE) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(FILE_READ_PIECE, size - offset));
        if (!image.ReadAt(offset, piece.data(), length)) {
            return false;
        }
        for (size_t at = 0; at < length; at += IMAGE_SECTOR_SIZE, ++sector) {
            const uint32_t bytes =
                static_cast<uint32_t>(std::min<size_t>(IMAGE_SECTOR_SIZE, length - at));
            const bool last = offset + at + bytes == size;
            if (!send(sector, piece.data() + at, bytes, last)) {
                return false;
            }
            ReportProgress(progress, FormatPhase::Image, offset + at + bytes, size);
        }
    }
    return true;
}

}  // namespace

OperationStatus WriteImageUnsigned(transport::TokenChannel& channel, const std::string& imagePath,
                                   const FormatHooks& hooks) {
    const std::shared_ptr<ImageSource> image = FilesOf(hooks).OpenImage(imagePath);
    if (!image) {
        return OperationStatus::ImageFileError;
    }
    ReportProgress(hooks.progress, FormatPhase::Image, 0, image->Size());
    // A sector that cannot be written, read back or verified leaves a corrupt image on the
    // token: the update stops there and is reported as failed.
    const bool written = ForEachSector(
        *image, hooks.progress, [&](uint32_t sector, const uint8_t* data, uint32_t length, bool) {
            return channel.WriteSector(data, sector, length).Ok();
        });
    return written ? OperationStatus::Ok : OperationStatus::ImageUpdateFailed;
}

bool WriteImageSigned(transport::TokenChannel& channel, const std::string& imagePath,
                      const std::string& signaturePath, const FormatHooks& hooks) {
    const auto send = [&](uint8_t p2, const uint8_t* data, uint32_t length) {
        const ApduCommand command{0x80, 0xFC, 0x18, p2, length, 0, data};
        return transport::TransmitApdu(channel, command, nullptr, nullptr, nullptr, 0, SM_PLAIN) ==
               SW_SUCCESS;
    };
    // Both files are checked before the first command: a token is never left holding a
    // signature whose image cannot follow.
    ImageFiles& files = FilesOf(hooks);
    const std::shared_ptr<ImageSource> image = files.OpenImage(imagePath);
    if (!image) {
        return false;
    }
    {
        const std::shared_ptr<const SignatureBytes> signature = files.ReadSignature(signaturePath);
        if (!signature ||
            !send(0x00, signature->data(), static_cast<uint32_t>(signature->size()))) {
            return false;
        }
    }
    ReportProgress(hooks.progress, FormatPhase::Image, 0, image->Size());
    uint8_t command[4 + IMAGE_SECTOR_SIZE];
    return ForEachSector(*image, hooks.progress,
                         [&](uint32_t sector, const uint8_t* data, uint32_t length, bool last) {
                             command[0] = static_cast<uint8_t>(sector >> 24);
                             command[1] = static_cast<uint8_t>(sector >> 16);
                             command[2] = static_cast<uint8_t>(sector >> 8);
                             command[3] = static_cast<uint8_t>(sector);
                             std::copy_n(data, length, command + 4);
                             return send(last ? 0x02 : 0x01, command, 4 + length);
                         });
}

}  // namespace kov::operations
