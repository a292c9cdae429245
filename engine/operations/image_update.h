// Rewriting the token's CD-ROM image: sector by sector with read-back (older COS) or as a
// signed update carried in APDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format_hooks.h"
#include "image_source.h"
#include "kovinit.h"
#include "operation_status.h"
#include "transport/apdu.h"
#include "transport/token_channel.h"

namespace kov::operations {

// Sends the image in consecutive sectors from 0 (2048 bytes each, the last one shorter)
// with TokenChannel::WriteSector, reading the file piece by piece. Ok; ImageFileError when
// the file is not a regular file, cannot be read (the whole file is read through once
// before the first sector), is empty or larger than MAX_IMAGE_SIZE (nothing sent);
// ImageUpdateFailed at the first sector whose write or read-back fails or reads back
// different from what was written, or whose bytes can no longer be read (later sectors
// are not sent). The image comes from hooks.images (see image_source.h); the bytes sent
// are reported to hooks.progress after each sector.
OperationStatus WriteImageUnsigned(transport::TokenChannel& channel, const std::string& imagePath,
                                   const FormatHooks& hooks = {});

// Sends the signature file (80 FC 18 00), then the image in 2048-byte middle sectors
// (80 FC 18 01) and one last sector (80 FC 18 02), each with its 4-byte big-endian sector
// number. true when every command got 0x9000. Nothing is sent when the signature is not a
// regular file, cannot be read, is empty or longer than MAX_SIGNATURE_LENGTH, or when the
// image is one WriteImageUnsigned refuses (both are checked before the first command).
// Files and progress as for WriteImageUnsigned.
bool WriteImageSigned(transport::TokenChannel& channel, const std::string& imagePath,
                      const std::string& signaturePath, const FormatHooks& hooks = {});

}  // namespace kov::operations
