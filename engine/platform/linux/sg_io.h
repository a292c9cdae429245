// SCSI pass-through on Linux: one SG_IO request on an open SCSI generic node.
#pragma once

#include <cstdint>

#include <scsi/sg.h>

#include "device_bus.h"

namespace kov::platform::linux_backend {

// Fills an sg_io_hdr for the token's request layout: interface 'S', 10-byte command
// block, 24-byte sense buffer, the request's direction, transfer length and timeout (ms).
// sense must have room for 24 bytes. Exposed so tests can check the layout byte by byte.
void BuildSgIoHeader(const PassThroughRequest& request, uint8_t* sense, sg_io_hdr_t* header);

// Whether the kernel reports a completed request in an answered header: SCSI status GOOD,
// no host adapter or driver error, and a residue within the transfer length.
bool SgIoCompleted(const sg_io_hdr_t& header);

// Blocking up to the request's timeout. Ok with transferred = dxfer_len - resid; OsError
// with the errno of a failed ioctl; NotCompleted when the ioctl succeeded but the request
// did not complete (see SgIoCompleted; CHECK CONDITION included).
PassThroughResult SgIoPassThrough(int fd, const PassThroughRequest& request);

}  // namespace kov::platform::linux_backend
