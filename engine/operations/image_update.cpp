#include "image_update.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "regular_file.h"

namespace kov::operations {

using platform::FileStatus;
using platform::RegularFile;
using transport::IMAGE_SECTOR_SIZE;
using transport::SW_SUCCESS;

namespace {

// Opens the image and reads it through once, so that a file which cannot be read is
// found before the first sector goes out; the sectors are read again while they are sent
// (from the page cache, as a rule). false for anything WriteImageUnsigned refuses.
bool OpenImage(const std::string& path, RegularFile& file) {
    if (file.Open(path) != FileStatus::Ok || file.Size() == 0 || file.Size() > MAX_IMAGE_SIZE) {
        return false;
    }
    std::vector<uint8_t> piece(FILE_READ_PIECE);
    for (uint64_t offset = 0; offset < file.Size(); offset += FILE_READ_PIECE) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(FILE_READ_PIECE, file.Size() - offset));
        if (file.ReadAt(offset, piece.data(), length) != FileStatus::Ok) {
            return false;
        }
    }
    return true;
}

// Reads the image a piece at a time and hands every sector to send(number, bytes, length,
// last) in order. false at the first piece that cannot be read or the first send that
// fails.
template <typename Send>
bool ForEachSector(RegularFile& file, Send&& send) {
    std::vector<uint8_t> piece(FILE_READ_PIECE);  // a whole number of sectors
    uint32_t sector = 0;
    for (uint64_t offset = 0; offset < file.Size(); offset += FILE_READ_PIECE) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(FILE_READ_PIECE, file.Size() - offset));
        if (file.ReadAt(offset, piece.data(), length) != FileStatus::Ok) {
            return false;
        }
        for (size_t at = 0; at < length; at += IMAGE_SECTOR_SIZE, ++sector) {
            const uint32_t bytes =
                static_cast<uint32_t>(std::min<size_t>(IMAGE_SECTOR_SIZE, length - at));
            const bool last = offset + at + bytes == file.Size();
            if (!send(sector, piece.data() + at, bytes, last)) {
                return false;
            }
        }
    }
    return true;
}

// The whole signature when it is a readable regular file of 1 to MAX_SIGNATURE_LENGTH
// bytes; nullopt otherwise (its length is checked before it is read).
std::optional<std::vector<uint8_t>> ReadSignature(const std::string& path) {
    RegularFile file;
    if (file.Open(path) != FileStatus::Ok || file.Size() == 0 ||
        file.Size() > MAX_SIGNATURE_LENGTH) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
    if (file.ReadAt(0, bytes.data(), bytes.size()) != FileStatus::Ok) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

int WriteImageUnsigned(transport::TokenChannel& channel, const std::string& imagePath) {
    RegularFile image;
    if (!OpenImage(imagePath, image)) {
        return ImageFileError;
    }
    // A sector that cannot be written, read back or verified leaves a corrupt image on the
    // token: the update stops there and is reported as failed.
    const bool written = ForEachSector(image, [&](uint32_t sector, const uint8_t* data,
                                                  uint32_t length, bool) {
        bool mismatch = false;
        return channel.WriteSector(data, sector, length, &mismatch) == transport::SECTOR_WRITTEN &&
               !mismatch;
    });
    return written ? Success : ImageUpdateFailed;
}

bool WriteImageSigned(transport::TokenChannel& channel, const std::string& imagePath,
                      const std::string& signaturePath) {
    const auto send = [&](uint8_t p2, const uint8_t* data, uint32_t length) {
        const ApduCommand command{0x80, 0xFC, 0x18, p2, length, 0, data};
        return transport::TransmitApdu(channel, command, nullptr, nullptr, nullptr, 0, SM_PLAIN) ==
               SW_SUCCESS;
    };
    // Both files are checked before the first command: a token is never left holding a
    // signature whose image cannot follow.
    RegularFile image;
    if (!OpenImage(imagePath, image)) {
        return false;
    }
    {
        const auto signature = ReadSignature(signaturePath);
        if (!signature ||
            !send(0x00, signature->data(), static_cast<uint32_t>(signature->size()))) {
            return false;
        }
    }
    uint8_t command[4 + IMAGE_SECTOR_SIZE];
    return ForEachSector(image,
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
