#include "linux/sg_io.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace kov::platform::linux_backend {

namespace {
constexpr unsigned kSenseLength = 24;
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

int SgIoPassThrough(int fd, const PassThroughRequest& request, uint32_t* transferred) {
    uint8_t sense[kSenseLength] = {};
    sg_io_hdr_t header;
    BuildSgIoHeader(request, sense, &header);
    if (ioctl(fd, SG_IO, &header) < 0) {
        return errno != 0 ? errno : EIO;
    }
    // The SCSI status and sense data are not examined (the token answers through data-in),
    // but a failure of the host adapter or driver (not mere sense data) fails the request.
    if (header.host_status != 0 || (header.driver_status & 0x07) != 0) {
        return EIO;
    }
    const int resid = header.resid < 0 ? 0 : header.resid;
    const uint32_t moved =
        static_cast<uint32_t>(resid) > header.dxfer_len ? 0 : header.dxfer_len - resid;
    if (transferred != nullptr) {
        *transferred = moved;
    }
    return 0;
}

}  // namespace kov::platform::linux_backend
