#include "linux/sg_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include <gtest/gtest.h>

namespace kov::platform::linux_backend {
namespace {

struct LayoutCase {
    Direction direction;
    uint32_t length;
    uint32_t timeoutSeconds;
    int expectedDirection;
    unsigned expectedTimeoutMs;
};

TEST(SgIoHeader, CarriesTheTokenRequestLayout) {
    const LayoutCase cases[] = {
        {Direction::Out, 5, 2, SG_DXFER_TO_DEV, 2000},
        {Direction::In, 4160, 100, SG_DXFER_FROM_DEV, 100000},
        {Direction::Out, 2048, 100, SG_DXFER_TO_DEV, 100000},
    };
    for (const auto& c : cases) {
        uint8_t data[4160] = {};
        uint8_t sense[24];
        PassThroughRequest request;
        const uint8_t cdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};
        std::copy(cdb, cdb + 10, request.cdb);
        request.direction = c.direction;
        request.data = data;
        request.transferLength = c.length;
        request.timeoutSeconds = c.timeoutSeconds;
        sg_io_hdr_t header;
        BuildSgIoHeader(request, sense, &header);
        EXPECT_EQ(header.interface_id, 'S');
        EXPECT_EQ(header.cmd_len, 10);
        EXPECT_EQ(header.mx_sb_len, 24);
        EXPECT_EQ(header.sbp, sense);
        EXPECT_EQ(header.dxfer_direction, c.expectedDirection);
        EXPECT_EQ(header.dxfer_len, c.length);
        EXPECT_EQ(header.dxferp, data);
        EXPECT_EQ(header.timeout, c.expectedTimeoutMs);
        EXPECT_EQ(0, std::memcmp(header.cmdp, cdb, 10));
    }
}

// What the kernel writes back decides whether a request completed; the testbed suites
// show each fault end to end, this table the edges between them.
TEST(SgIoCompleted, OnlyAGoodStatusWithoutErrorsAndAResidueWithinTheTransfer) {
    struct Case {
        unsigned char status;
        unsigned short hostStatus;
        unsigned short driverStatus;
        int resid;
        bool completed;
    };
    const Case cases[] = {
        {0x00, 0, 0, 0, true},        {0x00, 0, 0, 4160, true},  // nothing moved is still complete
        {0x00, 0, 0x08, 100, true},    // DRIVER_SENSE alone: sense data with status GOOD
        {0x02, 0, 0x08, 4160, false},  // CHECK CONDITION
        {0x08, 0, 0, 0, false},        // BUSY
        {0x18, 0, 0, 0, false},        // RESERVATION CONFLICT
        {0x00, 0x01, 0, 0, false},     // DID_NO_CONNECT
        {0x00, 0x07, 0, 0, false},     // DID_ERROR
        {0x00, 0, 0x06, 0, false},     // DRIVER_TIMEOUT
        {0x00, 0, 0x04, 0, false},     // DRIVER_ERROR
        {0x00, 0, 0, 4161, false},     // residue beyond the transfer length
        {0x00, 0, 0, -1, false},       // a negative residue
    };
    for (const auto& c : cases) {
        sg_io_hdr_t header{};
        header.dxfer_len = 4160;
        header.status = c.status;
        header.host_status = c.hostStatus;
        header.driver_status = c.driverStatus;
        header.resid = c.resid;
        EXPECT_EQ(SgIoCompleted(header), c.completed)
            << int{c.status} << " " << c.hostStatus << " " << c.driverStatus << " " << c.resid;
    }
}

TEST(SgIoPassThrough, ReportsErrnoOfAFailedIoctl) {
    // /dev/null is no SCSI generic node: the ioctl fails and its errno comes back as an OS
    // error.
    const int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t data[8] = {};
    PassThroughRequest request;
    request.direction = Direction::In;
    request.data = data;
    request.transferLength = sizeof(data);
    request.timeoutSeconds = 1;
    const PassThroughResult result = SgIoPassThrough(fd, request);
    close(fd);
    EXPECT_EQ(result.status, PassThroughStatus::OsError);
    EXPECT_NE(result.osError, 0);
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(SgIoPassThrough(-1, request), PassThroughResult::Os(EBADF));
}

}  // namespace
}  // namespace kov::platform::linux_backend
