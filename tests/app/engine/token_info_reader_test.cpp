/*
 * Tests the token information query: finding the first USB CD-ROM device, loading the engine,
 * reading the token's information file through the engine's station table, and formatting ten
 * display values from it. The fake platform holds the engine library and a list of devices. The
 * engine's extern "C" entry points hand out a station table whose only function,
 * FakeReadTokenInformation, answers from the FakeToken that g_token points at, which SetUp sets
 * for each test. Tests check the formatted strings, the status and message id, which devices were
 * opened, and that every device handle and library load is released again.
 */
#include "token_info_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_settings.h"
#include "pki_initialize.h"
#include "support/fake_platform.h"
#include "support/stub_engine_table.h"

namespace kov::batch {
namespace {

using ::testing::ElementsAre;

// --- a token read through a fake station table -------------------------------------------

struct FakeToken {
    // The raw information file, zero-filled to kInfoFileLength; tests place fields at fixed byte
    // offsets (6, 58, 86, 90, 96, 104).
    std::vector<uint8_t> file = std::vector<uint8_t>(kInfoFileLength, 0);
    bool customerKnown = true;
    // What the engine reports as the customer number; the reader compares it with the file's bytes
    // at offset 6.
    std::vector<uint8_t> customerAnswer = {0, 0, 0, 0};
    // Tests show each PIN byte's high nibble read as the maximum retry count and its low nibble as
    // the current count: 0xA3 gives 10 and 3.
    uint8_t userPin = 0xA3;
    uint8_t adminPin = 0x65;
    // Anything other than KOV_STATION_OK is returned by the fake read before any output is filled.
    int result = KOV_STATION_OK;
    std::vector<std::string> ids;  // every id the engine was asked to read
};

// A C function pointer carries no state, so the fake read reaches the current test's token through
// this global; TearDown resets it to null.
FakeToken* g_token = nullptr;

extern "C" int FakeReadTokenInformation(const char* tokenId, KovTokenInformation* out) {
    FakeToken& token = *g_token;
    // The id is recorded before any check, so failed reads also appear in ids.
    token.ids.push_back(tokenId);
    // The caller must set size to the struct size before the call; any other value is refused as a
    // bad argument.
    if (out->size != sizeof(KovTokenInformation)) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    if (token.result != KOV_STATION_OK) {
        return token.result;
    }
    std::copy(token.file.begin(), token.file.end(), out->infoFile);
    std::copy(token.customerAnswer.begin(), token.customerAnswer.end(), out->customerNumber);
    out->customerNumberKnown = token.customerKnown ? 1 : 0;
    out->userPinInfo = token.userPin;
    out->adminPinInfo = token.adminPin;
    return KOV_STATION_OK;
}

InitFunctionList g_table = testing::StubEngineTable();
// A station table that holds only the information query.
KovStationFunctionList InformationOnlyTable() {
    // Value-initialised, so every slot except ReadTokenInformation is null.
    KovStationFunctionList table{};
    table.size = sizeof(table);
    table.version = KOV_STATION_VERSION;
    table.ReadTokenInformation = FakeReadTokenInformation;
    return table;
}
const KovStationFunctionList g_station = InformationOnlyTable();
extern "C" int FakeGetFunctionList(InitFunctionList** out) {
    *out = &g_table;
    return 1;
}
extern "C" int FakeGetStationList(const KovStationFunctionList** out) {
    *out = &g_station;
    return 1;
}

// Added with the default bus type, which the search accepts as USB; the SATA drive added before it
// is not.
const std::string kTokenPath = "\\\\?\\usbstor#cdrom&ven_usb&prod_token_zaridezu&rev_1.00#1";

// The token's information file as a formatted token carries it.
FakeToken FormattedToken() {
    FakeToken token;
    auto put = [&](std::size_t offset, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), token.file.begin() + offset);
    };
    put(6, {0x01, 0x02, 0x0A, 0xFF});         // customer number
    const char* serial = "KV71000000012345";  // 16 characters
    put(58, std::vector<uint8_t>(serial, serial + 16));
    // Little-endian: 0x7530 is 30000.
    put(86, {0x30, 0x75, 0x00, 0x00});  // public size 30000
    put(90, {0xFF, 0xFF, 0xFF, 0xFF});  // private size, read signed
    // Offset 96 holds a single byte, the RSA key pair count.
    put(96, {9});                       // key pairs
    put(104, {0x13, 0x02});             // COS 19.2
    put(464, {0xEE, 0xEE});             // last chunk, shown nowhere
    // Matches the file's customer bytes, so the number is shown as hex rather than as the mismatch
    // text.
    token.customerAnswer = {0x01, 0x02, 0x0A, 0xFF};
    return token;
}

class TokenInfoReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_token = &token;
        // The path matches the fake platform's program directory, where the loader looks first.
        platform.libraries["/fake/bin/kovinit_SCSI.so"]["Init_GetFunctionList"] =
            reinterpret_cast<void*>(&FakeGetFunctionList);
        platform.libraries["/fake/bin/kovinit_SCSI.so"]["Station_GetFunctionList"] =
            reinterpret_cast<void*>(&FakeGetStationList);
        platform.AddDevice({"/dev/sr0", /*busType=*/11});  // a SATA drive
        platform.AddDevice({kTokenPath});
    }
    void TearDown() override { g_token = nullptr; }

    InfoQueryResult Query() { return QueryTokenInformation(platform); }
    // The device and the library are released after every query.
    void ExpectReleased() {
        // One close per opened path: every device the search opened is also closed.
        EXPECT_EQ(platform.OpenedPaths().size(), platform.ClosedHandles().size());
        EXPECT_EQ(platform.LibraryLoads(), platform.LibraryUnloads());
    }

    FakeToken token = FormattedToken();
    testing::FakePlatform platform;
};

TEST_F(TokenInfoReaderTest, ReadsTheTenValuesOfTheFirstUsbDevice) {
    const InfoQueryResult result = Query();
    ASSERT_EQ(result.status, InfoStatus::Success);
    EXPECT_EQ(result.MessageId(), 0);
    const TokenInformation& info = result.info;
    EXPECT_EQ(info.serialNumber, "KV71000000012345");
    EXPECT_EQ(info.cosVersion, "19.2");
    EXPECT_EQ(info.customerNumber, "01 02 0A FF");
    EXPECT_EQ(info.publicSize, "30000");
    EXPECT_EQ(info.privateSize, "-1");
    EXPECT_EQ(info.rsaKeyPairCount, "9");
    EXPECT_EQ(info.maxAdminPinRetry, "6");  // admin PIN byte 0x65
    EXPECT_EQ(info.currentAdminPinRetry, "5");
    EXPECT_EQ(info.maxUserPinRetry, "10");  // user PIN byte 0xA3
    EXPECT_EQ(info.currentUserPinRetry, "3");
    // The engine reads the USB device that was found (the SATA drive before it is not).
    EXPECT_THAT(token.ids, ElementsAre(kTokenPath));
    // Both devices are opened while searching, but only the token's path reaches the engine.
    EXPECT_THAT(platform.OpenedPaths(), ElementsAre("/dev/sr0", kTokenPath));
    ExpectReleased();
}

TEST_F(TokenInfoReaderTest, ANamedTokenIsReadWithoutASearch) {
    const InfoQueryResult result = QueryTokenInformation(platform, "/bus/token-7");
    ASSERT_EQ(result.status, InfoStatus::Success);
    EXPECT_THAT(token.ids, ElementsAre("/bus/token-7"));
    // With a device named, the search is skipped, so no device is opened.
    EXPECT_TRUE(platform.OpenedPaths().empty());
    ExpectReleased();
}

TEST_F(TokenInfoReaderTest, CustomerNumberIsComparedWithTheTokensAnswer) {
    struct Case {
        const char* what;
        std::vector<uint8_t> fileBytes;
        bool known;
        std::vector<uint8_t> answer;
        InfoStatus status;
        std::string shown;
    };
    // Must equal kCustomerMismatchText, checked at 531: four XX pairs followed by the product's
    // mismatch text.
    const std::string mismatch =
        "XX XX XX XX \xE4\xB8\x8E\xE5\xAE\x9E\xE9\x99\x85\xE4\xB8\x8D\xE7\xAC\xA6";
    const Case cases[] = {
        {"6D00, file zero", {0, 0, 0, 0}, false, {0, 0, 0, 0}, InfoStatus::Success, "00 00 00 00"},
        {"6D00, file non-zero", {0, 0, 0, 1}, false, {0, 0, 0, 0}, InfoStatus::Success, mismatch},
        {"answer differs", {1, 2, 3, 4}, true, {1, 2, 3, 5}, InfoStatus::Success, mismatch},
        {"answer matches",
         {0xAB, 0, 0xCD, 7},
         true,
         {0xAB, 0, 0xCD, 7},
         InfoStatus::Success,
         "AB 00 CD 07"},
    };
    EXPECT_EQ(mismatch, kCustomerMismatchText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's four bytes overwrite the customer number at offset 6 of the information file.
        std::copy(c.fileBytes.begin(), c.fileBytes.end(), token.file.begin() + 6);
        token.customerKnown = c.known;
        token.customerAnswer = c.answer;
        const InfoQueryResult result = Query();
        EXPECT_EQ(result.status, c.status);
        if (c.status == InfoStatus::Success) {
            EXPECT_EQ(result.info.customerNumber, c.shown);
        } else {
            EXPECT_EQ(result.MessageId(), IDS_INFO_FAILED);
        }
    }
}

TEST_F(TokenInfoReaderTest, SerialEndsAtItsFirstZeroByte) {
    // Offset 62 is the fifth serial byte, so the serial stops after four characters; a zero at
    // offset 58 makes it empty.
    token.file[62] = 0;
    EXPECT_EQ(Query().info.serialNumber, "KV71");
    token.file[58] = 0;
    EXPECT_EQ(Query().info.serialNumber, "");
}

TEST_F(TokenInfoReaderTest, EngineFailuresMapToTheirStatusAndReleaseEverything) {
    const struct {
        int engineResult;
        InfoStatus status;
        int message;
    } cases[] = {
        {KOV_STATION_COMMAND_FAILED, InfoStatus::CommandFailed, IDS_INFO_FAILED},
        {KOV_STATION_NO_TOKEN, InfoStatus::NoDevice, IDS_INFO_FAILED},
        {KOV_STATION_BAD_ARGUMENT, InfoStatus::CommandFailed, IDS_INFO_FAILED},
        // A format holds the token: the operator is told to ask again, not that it failed.
        {KOV_STATION_BUSY, InfoStatus::Busy, IDS_INFO_BUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engineResult);
        token.result = c.engineResult;
        const InfoQueryResult result = Query();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.MessageId(), c.message);
        ExpectReleased();
    }
}

TEST_F(TokenInfoReaderTest, NoUsbDeviceIsAFailureWithoutLoadingTheEngine) {
    platform.RemoveDevice(kTokenPath);
    InfoQueryResult result = Query();
    EXPECT_EQ(result.status, InfoStatus::NoDevice);
    EXPECT_EQ(result.MessageId(), IDS_INFO_FAILED);
    // No engine load when no USB device is found: the search runs before the library is opened.
    EXPECT_EQ(platform.LibraryLoads(), 0);
    ExpectReleased();

    // A failed enumeration also gives NoDevice.
    platform.failEnumeration = true;
    EXPECT_EQ(Query().status, InfoStatus::NoDevice);
}

TEST_F(TokenInfoReaderTest, SearchSkipsDrivesItCannotOpenOrAskAndLooksAt128) {
    testing::FakePlatform search;
    // Opening fails, so no handle exists to close; the device that does not answer is opened and
    // closed again.
    search.AddDevice({"/dev/busy", testing::FakeDevice{}.busType, /*openFails=*/true});
    search.AddDevice({"/dev/noanswer", testing::FakeDevice{}.busType, false, /*queryFails=*/true});
    search.AddDevice({"/dev/token"});
    {
        const std::optional<std::string> found = FindUsbCdromDevice(search);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, "/dev/token");
    }
    // Two closes: the device whose query failed and the token; the device that could not be opened
    // had no handle.
    EXPECT_EQ(search.ClosedHandles().size(), 2u);  // the one that did not answer, and the token

    // Only the first 128 drives are looked at.
    testing::FakePlatform many;
    std::vector<std::string> order;
    for (int i = 0; i < 128; ++i) {
        many.AddDevice({"/dev/sata" + std::to_string(i), 11});
        order.push_back("/dev/sata" + std::to_string(i));
    }
    many.AddDevice({"/dev/token"});
    // The token is the 129th device, past the 128 the search opens, so nothing is found.
    EXPECT_FALSE(FindUsbCdromDevice(many).has_value());
    EXPECT_EQ(many.OpenedPaths().size(), 128u);
}

TEST_F(TokenInfoReaderTest, MissingEngineOrStationTableShowsNothing) {
    // An engine without the station table cannot read under the token's lock.
    platform.libraries["/fake/bin/kovinit_SCSI.so"].erase("Station_GetFunctionList");
    EXPECT_EQ(Query().status, InfoStatus::NoEngine);
    platform.libraries.clear();
    const InfoQueryResult result = Query();
    EXPECT_EQ(result.status, InfoStatus::NoEngine);
    // NoEngine has message id 0, unlike NoDevice and CommandFailed, which use IDS_INFO_FAILED.
    EXPECT_EQ(result.MessageId(), 0);
    EXPECT_TRUE(token.ids.empty());
    ExpectReleased();
}

TEST(TokenInformationFormat, FieldsFollowTheirFormats) {
    InfoFileBuffer file{};
    // Four 0xFF bytes read unsigned as 4294967295, while the same bytes at the private size read
    // -1 in the formatted-token test.
    file[86] = 0xFF;  // public size 0xFFFFFFFF, unsigned
    file[87] = 0xFF;
    file[88] = 0xFF;
    file[89] = 0xFF;
    // Little-endian: 0x3A98 is 15000.
    file[90] = 0x98;  // private size 15000
    file[91] = 0x3A;
    file[96] = 200;
    file[104] = 255;
    file[105] = 0;
    file[58] = 'A';
    file[59] = 0xC3;  // not ASCII: shown as '?'
    // Third argument is the admin PIN byte, fourth the user byte: 0xF0 gives admin 15/0, 0x0F
    // gives user 0/15.
    const TokenInformation info = FormatTokenInformation(file, {}, 0xF0, 0x0F);
    EXPECT_EQ(info.publicSize, "4294967295");
    EXPECT_EQ(info.privateSize, "15000");
    EXPECT_EQ(info.rsaKeyPairCount, "200");
    EXPECT_EQ(info.cosVersion, "255.0");
    EXPECT_EQ(info.serialNumber, "A?");
    EXPECT_EQ(info.customerNumber, "00 00 00 00");
    EXPECT_EQ(info.maxAdminPinRetry, "15");
    EXPECT_EQ(info.currentAdminPinRetry, "0");
    EXPECT_EQ(info.maxUserPinRetry, "0");
    EXPECT_EQ(info.currentUserPinRetry, "15");
}

// The record the PKI initialisation writes reads back as what it was written from: writer
// and reader share one layout (token_info_layout.h).
TEST(TokenInformationFormat, TheRecordTheEngineWritesReadsBackAsItsValues) {
    operations::EngineSettings settings;
    operations::ApplyDefaults(settings, FormatParams{});
    settings.customerNumber = {0x12, 0x34, 0x56, 0x78};
    settings.publicAreaSize = 40000;
    settings.privateAreaSize = 20000;
    settings.keyPairCount = 7;
    // The eight serial bytes come back as sixteen hex digits, and 0x21 as COS version "2.1".
    const auto record = operations::BuildTokenInfoRecord(
        settings, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x21);
    InfoFileBuffer file{};
    std::copy(record.begin(), record.end(), file.begin());
    const TokenInformation info =
        FormatTokenInformation(file, {0x12, 0x34, 0x56, 0x78}, 0x65, 0xA3);
    EXPECT_EQ(info.serialNumber, "0123456789ABCDEF");
    EXPECT_EQ(info.cosVersion, "2.1");
    EXPECT_EQ(info.customerNumber, "12 34 56 78");
    EXPECT_EQ(info.publicSize, "40000");
    EXPECT_EQ(info.privateSize, "20000");
    EXPECT_EQ(info.rsaKeyPairCount, "7");
}

}  // namespace
}  // namespace kov::batch
