// Rewriting the token's CD-ROM image: sector by sector with read-back (older COS) or as a
// signed update carried in APDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "apdu.h"
#include "kovinit.h"
#include "token_channel.h"

namespace kov::operations {

// Files are read in pieces of this size; only one piece of the image is held at a time.
inline constexpr size_t FILE_READ_PIECE = 102400;
// Largest image accepted. Real tokens' CD-ROM partitions hold tens to hundreds of MiB; the
// 32-bit sector number could address 8 TiB. 4 GiB refuses only files that are not a
// token's image (a sparse file, a disk image picked by mistake) before anything is sent.
inline constexpr uint64_t MAX_IMAGE_SIZE = uint64_t{1} << 32;
// Longest signature: what one plain command can carry (three-byte Lc, no Le).
inline constexpr uint32_t MAX_SIGNATURE_LENGTH = transport::APDU_BUFFER_SIZE - 7;

// Sends the image in consecutive sectors from 0 (2048 bytes each, the last one shorter)
// with TokenChannel::WriteSector, reading the file piece by piece. Returns Success; ImageFileError
// when the file is not a regular file, cannot be read (the whole file is read through once
// before the first sector), is empty or larger than MAX_IMAGE_SIZE (nothing sent);
// ImageUpdateFailed at the first sector whose write or read-back fails or reads back
// different from what was written, or whose bytes can no longer be read (later sectors
// are not sent).
int WriteImageUnsigned(transport::TokenChannel& channel, const std::string& imagePath);

// Sends the signature file (80 FC 18 00), then the image in 2048-byte middle sectors
// (80 FC 18 01) and one last sector (80 FC 18 02), each with its 4-byte big-endian sector
// number. true when every command got 0x9000. Nothing is sent when the signature is not a
// regular file, cannot be read, is empty or longer than MAX_SIGNATURE_LENGTH, or when the
// image is one WriteImageUnsigned refuses (both are checked before the first command).
// Memory does not grow with the image: it is read piece by piece.
bool WriteImageSigned(transport::TokenChannel& channel, const std::string& imagePath,
                      const std::string& signaturePath);

}  // namespace kov::operations
