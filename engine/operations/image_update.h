// Rewriting the token's CD-ROM image: sector by sector with read-back (older COS) or as a
// signed update carried in APDUs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apdu.h"
#include "kovinit.h"
#include "platform.h"

namespace kov::operations {

inline constexpr size_t FILE_READ_PIECE = 102400;

// The whole file, read in 102400-byte pieces; nullopt when it cannot be opened or read.
// An empty file is returned as an empty vector.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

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
