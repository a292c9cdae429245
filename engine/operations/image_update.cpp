#include "image_update.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "exchange.h"

namespace kov::operations {

using transport::IMAGE_SECTOR_SIZE;
using transport::SW_SUCCESS;

std::optional<FileBytes> ReadWholeFile(const std::string& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const long end = std::ftell(file.get());
    if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    FileBytes contents(static_cast<size_t>(end));
    size_t done = 0;
    while (done < contents.size()) {
        const size_t piece = std::min(FILE_READ_PIECE, contents.size() - done);
        const size_t got = std::fread(contents.data() + done, 1, piece, file.get());
        if (got == 0) {
            // A read error, or a file that shrank while being read: either way the
            // image is not what was measured, so it is not used.
            return std::nullopt;
        }
        done += got;
    }
    return contents;
}

int WriteImageUnsigned(platform::Platform& platform, KovHandle device,
                       const std::string& imagePath) {
    const auto image = ReadWholeFile(imagePath);
    if (!image || image->empty()) {
        return ImageFileError;
    }
    uint32_t sector = 0;
    for (size_t offset = 0; offset < image->size(); offset += IMAGE_SECTOR_SIZE, ++sector) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<size_t>(IMAGE_SECTOR_SIZE, image->size() - offset));
        bool mismatch = false;
        // A sector that cannot be written, read back or verified leaves a corrupt image on
        // the token: the update stops there and is reported as failed.
        if (transport::WriteImageSector(platform, device, image->data() + offset, sector, length,
                                        &mismatch) != transport::SECTOR_WRITTEN ||
            mismatch) {
            return ImageUpdateFailed;
        }
    }
    return Success;
}

bool WriteImageSigned(transport::Transmitter& link, KovHandle device, const std::string& imagePath,
                      const std::string& signaturePath) {
    const auto send = [&](uint8_t p2, const uint8_t* data, uint32_t length) {
        const ApduCommand command{0x80, 0xFC, 0x18, p2, length, 0, data};
        return transport::TransmitApdu(link, device, command, nullptr, nullptr, nullptr, 0,
                                       SM_PLAIN) == SW_SUCCESS;
    };
    {
        const auto signature = ReadWholeFile(signaturePath);
        if (!signature || signature->empty() ||
            !send(0x00, signature->data(), static_cast<uint32_t>(signature->size()))) {
            return false;
        }
    }
    const auto image = ReadWholeFile(imagePath);
    if (!image || image->empty()) {
        return false;
    }
    std::vector<uint8_t> command(4 + IMAGE_SECTOR_SIZE);
    uint32_t sector = 0;
    size_t offset = 0;
    for (;;) {
        const size_t remaining = image->size() - offset;
        const bool last = remaining <= IMAGE_SECTOR_SIZE;
        const size_t length = last ? remaining : IMAGE_SECTOR_SIZE;
        command[0] = static_cast<uint8_t>(sector >> 24);
        command[1] = static_cast<uint8_t>(sector >> 16);
        command[2] = static_cast<uint8_t>(sector >> 8);
        command[3] = static_cast<uint8_t>(sector);
        std::copy_n(image->data() + offset, length, command.begin() + 4);
        if (!send(last ? 0x02 : 0x01, command.data(), static_cast<uint32_t>(4 + length))) {
            return false;
        }
        if (last) {
            return true;
        }
        offset += length;
        ++sector;
    }
}

}  // namespace kov::operations
