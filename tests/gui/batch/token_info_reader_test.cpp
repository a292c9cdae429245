/*
 * Tests the token information query against a fake engine whose TransmitApdu answers from a
 * FakeToken reached through g_token, while FakePlatform serves the drives and the engine library.
 * QueryTokenInformation finds the token's drive, skipping the SATA one, and loads the engine
 * through Init_GetFunctionList. It then sends a select, three reads of the information file and
 * three FC commands. Each test checks the ten formatted values, the exact command headers, or that
 * a failure at any step still closes every handle and unloads the library. FormatTokenInformation
 * is also tested alone on a hand-built file buffer.
 */
#include "token_info_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/stub_engine_table.h"

namespace kov::batch {
namespace {

using ::testing::ElementsAre;

// --- a token answering through a fake TransmitApdu ---------------------------------------

struct SentCommand {
    // Taken from the fake platform when the command is sent, so a command sent on any handle other
    // than the token's shows a different path.
    std::string devicePath;  // the path the handle belonged to when the command was sent
    uint32_t cla, ins, p1, p2, lc, le;
    std::vector<uint8_t> data;
    // The response buffer size the caller passed in *responseLength, read before the fake
    // overwrites it with the answer's length.
    uint32_t capacity;
    bool keyGiven;
    int smMode;
};

// The token state the fake answers from; the fixture builds it with FormattedToken, and tests
// change its fields between queries.
struct FakeToken {
    // A zero-filled information file that 0xB0 reads slice, so offset plus Le must stay within it.
    std::vector<uint8_t> file = std::vector<uint8_t>(kInfoFileLength, 0);
    // Status and data returned for the FC command with P1 02, the customer number query.
    int customerSw = 0x9000;
    std::vector<uint8_t> customerAnswer = {0, 0, 0, 0};
    // PIN bytes: the high nibble is the maximum retry count and the low nibble the remaining one,
    // so 0xA3 reads as 10 and 3, and 0x65 as 6 and 5.
    uint8_t userPin = 0xA3;
    uint8_t adminPin = 0x65;
    // -1 means no command fails; otherwise it counts from 0 over sent, which is never cleared
    // here, so tests that set it clear sent first.
    int failAtCommand = -1;  // index of the command answered 6A82
    testing::FakePlatform* platform = nullptr;
    std::vector<SentCommand> sent;
};

// FakeTransmitApdu is a plain function with no context argument, so it reaches the test's token
// through this pointer, set in SetUp and cleared in TearDown.
FakeToken* g_token = nullptr;

extern "C" int FakeTransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                                uint32_t* responseLength, const uint8_t* key, int /*keyLength*/,
                                int smMode) {
    FakeToken& token = *g_token;
    SentCommand sent{token.platform->PathOfHandle(device),
                     command->CLA,
                     command->INS,
                     command->P1,
                     command->P2,
                     command->Lc,
                     command->Le,
                     {},
                     *responseLength,
                     key != nullptr,
                     smMode};
    if (command->data != nullptr) {
        sent.data.assign(command->data, command->data + command->Lc);
    }
    // Each command is recorded before failure is decided, so the failing command is counted too,
    // which the failing + 1 check relies on.
    token.sent.push_back(sent);
    // sent.size() - 1 is this command's index.
    if (static_cast<int>(token.sent.size()) - 1 == token.failAtCommand) {
        *responseLength = 0;
        return 0x6A82;
    }
    // Writes the bytes and their count back; the answers used in these tests fit the capacity
    // recorded for each command.
    auto answer = [&](const std::vector<uint8_t>& bytes, int sw) {
        std::copy(bytes.begin(), bytes.end(), response);
        *responseLength = static_cast<uint32_t>(bytes.size());
        return sw;
    };
    switch (command->INS) {
        case 0xA4:
            return answer({}, 0x9000);
        case 0xB0: {
            // P1 is the high byte and P2 the low byte: 01 D0 is 464, the third read.
            const uint32_t offset = command->P1 << 8 | command->P2;
            return answer(std::vector<uint8_t>(token.file.begin() + offset,
                                               token.file.begin() + offset + command->Le),
                          0x9000);
        }
        case 0xFC:
            if (command->P1 == 0x02) {
                return answer(token.customerAnswer, token.customerSw);
            }
            // A status word with bits above the low 16 must still count as 9000.
            return answer({command->P2 == 0 ? token.userPin : token.adminPin}, 0x19000);
        // Any other instruction gets 6D00 and leaves *responseLength as the caller set it.
        default:
            return 0x6D00;
    }
}

// Starts from the stub table and replaces only TransmitApdu.
InitFunctionList MakeTable() {
    InitFunctionList table = testing::StubEngineTable();
    table.TransmitApdu = FakeTransmitApdu;
    return table;
}
InitFunctionList g_table = MakeTable();
// Served as the library's Init_GetFunctionList: hands out the one shared table and returns 1.
extern "C" int FakeGetFunctionList(InitFunctionList** out) {
    *out = &g_table;
    return 1;
}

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
    put(96, {9});                       // key pairs
    // Both bytes are shown in decimal, so 0x13 0x02 reads as 19.2.
    put(104, {0x13, 0x02});             // COS 19.2
    put(464, {0xEE, 0xEE});             // last chunk, shown nowhere
    // The same four bytes as the file holds, so the number is shown rather than the mismatch text.
    token.customerAnswer = {0x01, 0x02, 0x0A, 0xFF};
    return token;
}

class TokenInfoReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_token = &token;
        token.platform = &platform;
        // The engine is found by this library path and symbol; clearing libraries makes it
        // missing.
        platform.libraries["/fake/bin/kovinit_SCSI.so"]["Init_GetFunctionList"] =
            reinterpret_cast<void*>(&FakeGetFunctionList);
        // Added first, so the search opens and skips it before reaching the token, as OpenedPaths
        // shows.
        platform.AddDevice({"/dev/sr0", /*busType=*/11});  // a SATA drive
        platform.AddDevice({kTokenPath});
    }
    void TearDown() override { g_token = nullptr; }

    InfoQueryResult Query() { return QueryTokenInformation(platform); }
    // The device and the library are released after every query.
    void ExpectReleased() {
        // Each opened path must be matched by a close, and each load by an unload.
        EXPECT_EQ(platform.OpenedPaths().size(), platform.ClosedHandles().size());
        EXPECT_EQ(platform.LibraryLoads(), platform.LibraryUnloads());
    }

    FakeToken token = FormattedToken();
    testing::FakePlatform platform;
};

TEST_F(TokenInfoReaderTest, ReadsTheTenValuesWithTheFourCommands) {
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

    // The commands, all plain and without a key, on the USB device that was found.
    std::vector<std::string> headers;
    for (const SentCommand& c : token.sent) {
        EXPECT_EQ(c.devicePath, kTokenPath);
        EXPECT_FALSE(c.keyGiven);
        EXPECT_EQ(c.smMode, SM_PLAIN);
        char text[64];
        std::snprintf(text, sizeof(text), "%02X %02X %02X %02X Lc%u Le%u cap%u", c.cla, c.ins, c.p1,
                      c.p2, c.lc, c.le, c.capacity);
        headers.push_back(text);
    }
    // A select with two data bytes, then reads of 232, 232 and 10 bytes at offsets 0, 0xE8 (232)
    // and 0x1D0 (464), which together cover bytes 0 to 473. Then come the customer number query
    // and the two PIN queries, with P2 0 for the user PIN and 1 for the admin PIN. Reads and PIN
    // queries offer exactly Le bytes, while the select and the customer query offer 100.
    EXPECT_THAT(headers, ElementsAre("00 A4 00 00 Lc2 Le0 cap100", "80 B0 00 00 Lc0 Le232 cap232",
                                     "80 B0 00 E8 Lc0 Le232 cap232", "80 B0 01 D0 Lc0 Le10 cap10",
                                     "80 FC 02 00 Lc0 Le4 cap100", "80 FC 04 00 Lc0 Le1 cap1",
                                     "80 FC 04 01 Lc0 Le1 cap1"));
    EXPECT_THAT(token.sent[0].data, ElementsAre(0xA0, 0x01));
    // The SATA drive is opened during the search and then skipped.
    EXPECT_THAT(platform.OpenedPaths(), ElementsAre("/dev/sr0", kTokenPath));
    ExpectReleased();
}

TEST_F(TokenInfoReaderTest, CustomerNumberIsComparedWithTheTokensAnswer) {
    struct Case {
        const char* what;
        std::vector<uint8_t> fileBytes;
        int sw;
        std::vector<uint8_t> answer;
        InfoStatus status;
        std::string shown;
    };
    const std::string mismatch =
        "XX XX XX XX \xE4\xB8\x8E\xE5\xAE\x9E\xE9\x99\x85\xE4\xB8\x8D\xE7\xAC\xA6";
    // With 6D00, the file's bytes are shown when all zero and the mismatch text otherwise. With
    // 9000, a four-byte answer is compared with the file. An answer of any other length, or any
    // other status, fails the query.
    const Case cases[] = {
        {"6D00, file zero", {0, 0, 0, 0}, 0x6D00, {}, InfoStatus::Success, "00 00 00 00"},
        {"6D00, file non-zero", {0, 0, 0, 1}, 0x6D00, {}, InfoStatus::Success, mismatch},
        {"answer differs", {1, 2, 3, 4}, 0x9000, {1, 2, 3, 5}, InfoStatus::Success, mismatch},
        {"answer matches",
         {0xAB, 0, 0xCD, 7},
         0x9000,
         {0xAB, 0, 0xCD, 7},
         InfoStatus::Success,
         "AB 00 CD 07"},
        {"three bytes", {1, 2, 3, 0}, 0x9000, {1, 2, 3}, InfoStatus::CommandFailed, ""},
        {"five bytes", {1, 2, 3, 4}, 0x9000, {1, 2, 3, 4, 5}, InfoStatus::CommandFailed, ""},
        {"error status", {0, 0, 0, 0}, 0x6A86, {}, InfoStatus::CommandFailed, ""},
    };
    // The expected mismatch text must equal the one the reader shows, so a change to either is
    // caught here.
    EXPECT_EQ(mismatch, kCustomerMismatchText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bytes 6 to 9 of the file hold the customer number; each case overwrites them and the
        // reply on the same fixture token.
        std::copy(c.fileBytes.begin(), c.fileBytes.end(), token.file.begin() + 6);
        token.customerSw = c.sw;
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
    // The serial starts at byte 58, so a zero at 62 cuts it to four characters.
    token.file[62] = 0;
    EXPECT_EQ(Query().info.serialNumber, "KV71");
    token.file[58] = 0;
    EXPECT_EQ(Query().info.serialNumber, "");
}

TEST_F(TokenInfoReaderTest, EveryFailingCommandFailsTheQueryAndReleasesEverything) {
    // A full query sends seven commands; each one is failed in turn.
    for (int failing = 0; failing < 7; ++failing) {
        SCOPED_TRACE(failing);
        // Cleared so that failAtCommand and the count below index only this query's commands.
        token.sent.clear();
        token.failAtCommand = failing;
        const InfoQueryResult result = Query();
        EXPECT_EQ(result.status, InfoStatus::CommandFailed);
        EXPECT_EQ(result.MessageId(), IDS_INFO_FAILED);
        EXPECT_EQ(token.sent.size(), static_cast<std::size_t>(failing + 1));  // stops there
        ExpectReleased();
    }
}

TEST_F(TokenInfoReaderTest, NoUsbDeviceIsAFailureWithoutLoadingTheEngine) {
    platform.RemoveDevice(kTokenPath);
    InfoQueryResult result = Query();
    EXPECT_EQ(result.status, InfoStatus::NoDevice);
    EXPECT_EQ(result.MessageId(), IDS_INFO_FAILED);
    // The device search comes before the engine is loaded, so without a device the library is
    // never opened.
    EXPECT_EQ(platform.LibraryLoads(), 0);
    ExpectReleased();

    // An enumeration that fails also counts as no device.
    platform.failEnumeration = true;
    EXPECT_EQ(Query().status, InfoStatus::NoDevice);
}

TEST_F(TokenInfoReaderTest, SearchSkipsDrivesItCannotOpenOrAskAndLooksAt128) {
    testing::FakePlatform search;
    // This drive fails to open, so it is never closed and adds nothing to ClosedHandles.
    search.AddDevice({"/dev/busy", testing::FakeDevice{}.busType, /*openFails=*/true});
    search.AddDevice({"/dev/noanswer", testing::FakeDevice{}.busType, false, /*queryFails=*/true});
    search.AddDevice({"/dev/token"});
    {
        std::optional<DeviceHandle> found = FindUsbCdromDevice(search);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(search.PathOfHandle(found->get()), "/dev/token");
    }
    EXPECT_EQ(search.ClosedHandles().size(), 2u);  // the one that did not answer, then the token

    // Only the first 128 drives are looked at.
    testing::FakePlatform many;
    std::vector<std::string> order;
    // 128 SATA drives fill the limit, which leaves the token 129th and unseen.
    for (int i = 0; i < 128; ++i) {
        many.AddDevice({"/dev/sata" + std::to_string(i), 11});
        order.push_back("/dev/sata" + std::to_string(i));
    }
    many.AddDevice({"/dev/token"});
    EXPECT_FALSE(FindUsbCdromDevice(many).has_value());
    EXPECT_EQ(many.OpenedPaths().size(), 128u);
}

TEST_F(TokenInfoReaderTest, MissingEngineShowsNothing) {
    // With no library registered, the engine cannot load: NoEngine shows no message (id 0) and no
    // command is sent.
    platform.libraries.clear();
    const InfoQueryResult result = Query();
    EXPECT_EQ(result.status, InfoStatus::NoEngine);
    EXPECT_EQ(result.MessageId(), 0);
    EXPECT_TRUE(token.sent.empty());
    ExpectReleased();
}

// Formats a hand-built file: public size unsigned, private size signed, COS version as two decimal
// numbers, non-ASCII serial bytes replaced, and an empty customer number as four zero bytes.
TEST(TokenInformationFormat, FieldsFollowTheirFormats) {
    InfoFileBuffer file{};
    file[86] = 0xFF;  // public size 0xFFFFFFFF, unsigned
    file[87] = 0xFF;
    file[88] = 0xFF;
    file[89] = 0xFF;
    // 0x3A98 is 15000.
    file[90] = 0x98;  // private size 15000
    file[91] = 0x3A;
    file[96] = 200;
    file[104] = 255;
    file[105] = 0;
    file[58] = 'A';
    file[59] = 0xC3;  // not ASCII: shown as '?'
    // Admin byte 0xF0 gives a maximum of 15 and a current count of 0; user byte 0x0F gives a
    // maximum of 0 and a current count of 15.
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

}  // namespace
}  // namespace kov::batch
