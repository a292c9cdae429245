#include "linux/sg_io.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace kov::platform::linux_backend {

namespace {
constexpr unsigned kSenseLength = 24;
// The low bits of driver_status name a driver error; DRIVER_SENSE (0x08) only says that
// sense data came back and is judged by the SCSI status.
constexpr unsigned kDriverErrorMask = 0x07;
}  // namespace

bool SgIoCompleted(const sg_io_hdr_t& header) {
    return header.status == 0 && header.host_status == 0 &&
           (header.driver_status & kDriverErrorMask) == 0 && header.resid >= 0 &&
           static_cast<uint32_t>(header.resid) <= header.dxfer_len;
}

void BuildSgIoHeader(const PassThroughRequest& request, uint8_t* sense, sg_io_hdr_t* header) {
    std::memset(header, 0, sizeof(*header));
    header->interface_id = 'S';
    header->cmd_len = sizeof(request.cdb);
    header->cmdp = const_cast<unsigned char*>(request.cdb);
    header->mx_sb_len = kSenseLength;
    header->sbp = sense;
    switch (request.direction) {
        case Direction::Out:
            header->dxfer_direction = SG_DXFER_TO_DEV;
            break;
        case Direction::In:
            header->dxfer_direction = SG_DXFER_FROM_DEV;
            break;
        case Direction::None:
            header->dxfer_direction = SG_DXFER_NONE;
            break;
    }
    header->dxfer_len = request.direction == Direction::None ? 0 : request.transferLength;
    header->dxferp = request.direction == Direction::None ? nullptr : request.data;
    header->timeout = request.timeoutSeconds * 1000u;
}

PassThroughResult SgIoPassThrough(int fd, const PassThroughRequest& request) {
    uint8_t sense[kSenseLength] = {};
    sg_io_hdr_t header;
    BuildSgIoHeader(request, sense, &header);
    if (ioctl(fd, SG_IO, &header) < 0) {
        return PassThroughResult::Os(errno != 0 ? errno : EIO);
    }
    // The token answers through data-in, so the sense bytes themselves are not read; but
    // a request the kernel reports as not completed (a SCSI status other than GOOD such
    // as CHECK CONDITION, a host adapter or driver error) or with a residue outside the
    // transfer moved no trustworthy data.
    if (!SgIoCompleted(header)) {
        return PassThroughResult::Of(PassThroughStatus::NotCompleted);
    }
    return PassThroughResult::Done(header.dxfer_len - static_cast<uint32_t>(header.resid));
}

}  // namespace kov::platform::linux_backend
