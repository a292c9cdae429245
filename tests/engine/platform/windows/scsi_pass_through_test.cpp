/*
 * Checks the SCSI pass-through buffer byte by byte, and the rules that refuse a request before any
 * device is touched. Also covers the storage property query buffers, the header's SCSI status
 * deciding completion, and the errors from control requests on a handle that is no SCSI device.
 * The expected bytes come from hand-written offsets, independent of the structures in the
 * library's headers.
 */
#include "windows/scsi_pass_through.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kov::platform::windows_backend {
namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // Reads a little-endian 32-bit value at offset at. The top byte is cast to uint32_t before the
    // 24-bit shift, so that shift does not overflow the int the byte would otherwise be promoted
    // to.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Header offsets of SCSI_PASS_THROUGH in this (64-bit) build, written out rather than
// taken from the header, so a wrong structure shows.
constexpr size_t kTransferLengthAt = 12;
constexpr size_t kTimeoutAt = 16;
constexpr size_t kDataOffsetAt = 24;  // ULONG_PTR: 8 bytes
constexpr size_t kSenseOffsetAt = 32;
constexpr size_t kCdbAt = 36;

// Each buffer is the 56-byte header, then 24 sense bytes from offset 56, then data from offset 80.
// For the 4160-byte read the buffer is 80 + 4160 = 4240 bytes, with 4160 stored little-endian at
// offset 12. A None request carries no data whatever length was asked, so its buffer is 80 bytes
// with a transfer length of 0.
TEST(ScsiPassThroughBuffer, CarriesTheTokenRequestLayoutByteForByte) {
    static_assert(sizeof(void*) == 8, "offsets below are those of the 64-bit structure");
    struct Case {
        Direction direction;
        uint32_t length;
        uint32_t timeout;
        uint8_t directionCode;
        uint32_t expectedLength;
    };
    const Case cases[] = {
        {Direction::Out, 5, 2, 0, 5},          // APDU write phase
        {Direction::In, 4160, 100, 1, 4160},   // APDU read phase
        {Direction::Out, 2048, 100, 0, 2048},  // sector write
        {Direction::None, 99, 7, 2, 0},        // no data: no transfer, whatever was asked
    };
    const uint8_t cdb[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0x00, 0x01, 0x02, 0x03};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) {
            // Truncating i * 7 + 3 to a byte makes the data non-uniform, so a copy from the wrong
            // offset shows in the comparison.
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        PassThroughRequest request;
        std::memcpy(request.cdb, cdb, sizeof(cdb));
        request.direction = c.direction;
        request.data = data.data();
        request.transferLength = c.length;
        request.timeoutSeconds = c.timeout;

        const std::vector<uint8_t> b = BuildScsiPassThroughBuffer(request);
        ASSERT_EQ(b.size(), 80u + c.expectedLength);
        std::vector<uint8_t> expected(b.size(), 0);
        expected[0] = 56;  // Length = sizeof(SCSI_PASS_THROUGH)
        expected[3] = 0;   // PathId
        expected[4] = 1;   // TargetId
        expected[5] = 0;   // Lun
        expected[6] = 10;  // CdbLength
        expected[7] = 24;  // SenseInfoLength
        expected[8] = c.directionCode;
        // Writes the transfer length and the timeout little-endian, one byte per pass, lowest byte
        // first.
        for (int i = 0; i < 4; ++i) {
            expected[kTransferLengthAt + i] = static_cast<uint8_t>(c.expectedLength >> (8 * i));
            expected[kTimeoutAt + i] = static_cast<uint8_t>(c.timeout >> (8 * i));
        }
        // Both offsets are below 256, so only their low byte is nonzero.
        expected[kDataOffsetAt] = 80;
        expected[kSenseOffsetAt] = 56;  // right after the 56-byte header; 56 + 24 = 80
        std::memcpy(&expected[kCdbAt], cdb, sizeof(cdb));
        // Only Out copies the caller's bytes. An In buffer leaves zeroed room for the device to
        // fill.
        if (c.direction == Direction::Out) {
            std::memcpy(&expected[80], data.data(), c.length);
        }
        EXPECT_EQ(b, expected);
        EXPECT_EQ(Le32(b, kTransferLengthAt), c.expectedLength);
    }
    EXPECT_EQ(kSenseOffset, 56u);
    EXPECT_EQ(kDataOffset, 80u);
}

// Two requests give an empty buffer: an In request with a length but no buffer, and a transfer one
// byte over kMaxTransferLength. A transfer of exactly kMaxTransferLength is accepted.
TEST(ScsiPassThroughBuffer, RefusesRequestsThatCannotBeSent) {
    PassThroughRequest noData;
    noData.direction = Direction::In;
    noData.transferLength = 16;  // but no buffer
    EXPECT_TRUE(BuildScsiPassThroughBuffer(noData).empty());

    std::vector<uint8_t> data(kMaxTransferLength + 1);
    PassThroughRequest tooLong;
    tooLong.direction = Direction::Out;
    tooLong.data = data.data();
    tooLong.transferLength = kMaxTransferLength + 1;
    EXPECT_TRUE(BuildScsiPassThroughBuffer(tooLong).empty());
    tooLong.transferLength = kMaxTransferLength;
    EXPECT_EQ(BuildScsiPassThroughBuffer(tooLong).size(), 80u + kMaxTransferLength);

    // A request that cannot be built is refused before the handle is used, so even
    // INVALID_HANDLE_VALUE yields Refused rather than an OS error.
    EXPECT_EQ(ScsiPassThrough(INVALID_HANDLE_VALUE, noData),
              PassThroughResult::Of(PassThroughStatus::Refused));
}

TEST(StoragePropertyQuery, AsksForTheDeviceDescriptorIntoA40ByteBuffer) {
    const std::array<uint8_t, 12> zeros = {};
    EXPECT_EQ(BuildStoragePropertyQuery(), zeros);  // device property, standard query
    std::array<uint8_t, 40> descriptor = {};
    descriptor[4] = 40;  // Size preset to 40
    EXPECT_EQ(BuildDeviceDescriptorBuffer(), descriptor);
}

// DeviceIoControl succeeds for a request the device answered with CHECK CONDITION; only
// the header's SCSI status tells.
TEST(ScsiPassThroughCompleted, OnlyForTheStatusGood) {
    // Every case uses the same full transfer length, so the result depends on the status byte
    // alone.
    const std::pair<UCHAR, bool> cases[] = {
        {0x00, true},   // GOOD
        {0x02, false},  // CHECK CONDITION
        {0x08, false},  // BUSY
        {0x18, false},  // RESERVATION CONFLICT
    };
    for (const auto& [status, completed] : cases) {
        SCSI_PASS_THROUGH header = {};
        header.ScsiStatus = status;
        header.DataTransferLength = 4160;
        EXPECT_EQ(ScsiPassThroughCompleted(header), completed) << int{status};
    }
}

// A plain file is no SCSI device: both control requests fail with the system's error
// code and report nothing.
TEST(DeviceControl, FailsOnAHandleThatIsNoDevice) {
    // GetTempFileNameA with a unique value of 0 creates the empty file, hence OPEN_EXISTING.
    // FILE_FLAG_DELETE_ON_CLOSE removes the file when the handle is closed.
    char directory[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
    ASSERT_NE(GetTempFileNameA(directory, "kov", 0, path), 0u);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    uint8_t data[64] = {};
    PassThroughRequest request;
    request.direction = Direction::In;
    request.data = data;
    request.transferLength = sizeof(data);
    request.timeoutSeconds = 1;
    // This request builds, so it fails only at the control request, with a nonzero system error
    // and no bytes transferred.
    const PassThroughResult onFile = ScsiPassThrough(file, request);
    EXPECT_EQ(onFile.status, PassThroughStatus::OsError);
    EXPECT_NE(onFile.osError, 0);
    EXPECT_EQ(onFile.transferred, 0u);
    EXPECT_EQ(QueryBusType(file), std::nullopt);
    CloseHandle(file);

    // Unlike noData above, this request is valid, so the invalid handle gives OsError rather than
    // Refused.
    EXPECT_EQ(ScsiPassThrough(INVALID_HANDLE_VALUE, request).status, PassThroughStatus::OsError);
    EXPECT_EQ(QueryBusType(INVALID_HANDLE_VALUE), std::nullopt);
}

}  // namespace
}  // namespace kov::platform::windows_backend
