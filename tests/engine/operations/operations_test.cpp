// The operations' logic against a scripted token on the fake platform. The byte-exact
// outcome on a token (files, records, image) is checked against the simulator in the
// end-to-end suite; here: what is sent, in which order, and how answers steer it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_settings.h"
#include "format_token.h"
#include "image_update.h"
#include "pki_initialize.h"
#include "token_commands.h"
#include "token_fixture.h"

namespace kov::operations {
namespace {

using testing::FakePlatform;
using testing::ScriptedToken;
using Bytes = std::vector<uint8_t>;

// Command data of a plain or secured command (short or three-byte Lc); a secured
// command's 4 MAC bytes are dropped.
Bytes CommandData(const Bytes& command) {
    // Five bytes or fewer is a header plus at most an Le byte, so there is no command data.
    if (command.size() <= 5) {
        return {};
    }
    // In the short form, Lc is byte 4 and the data starts at byte 5.
    size_t lc = command[4];
    size_t start = 5;
    // A zero byte 4 followed by more bytes is the extended form, with a two-byte Lc in bytes 5 and
    // 6 and data from byte 7; for example, 00 08 04 gives Lc 0x0804 = 2052.
    if (lc == 0 && command.size() > 7) {
        lc = (size_t{command[5]} << 8) | command[6];
        start = 7;
    }
    // A class byte whose 0x0C bits equal 0x04 (0x84 here, but not 0x80) marks a secured command,
    // and its Lc includes the trailing 4-byte MAC, which is dropped here.
    if ((command[0] & 0x0C) == 0x04) {
        lc -= 4;
    }
    // Exactly Lc bytes are taken from the start position, so any trailing Le byte is ignored.
    return Bytes(command.begin() + start, command.begin() + start + lc);
}

// Each nibble is written as a decimal text and the two texts are joined: 0x1A gives "1" and "10",
// so 110; 0xFF gives 1515; 0x0D gives "0" and "13", read as 13.
TEST(CosVersionNumber, JoinsTheNibblesDecimalTexts) {
    const std::pair<uint8_t, int> cases[] = {{0x12, 12},  {0x13, 13}, {0x21, 21},  {0x0D, 13},
                                             {0x1A, 110}, {0x00, 0},  {0xFF, 1515}};
    for (auto [byte, number] : cases) {
        EXPECT_EQ(CosVersionNumber(byte), number) << int(byte);
    }
}

TEST(ApplyDefaults, ZeroBlockGivesBuiltInDefaultsAndKeepsTheCustomerNumber) {
    EngineSettings settings;
    FormatParams params{};
    params.customerNumber[3] = 1;
    ApplyDefaults(settings, params);
    EXPECT_EQ(settings.customerNumber, (std::array<uint8_t, 4>{0, 0, 0, 1}));

    // An all-zero block applied over the same settings sets every other field to its default, but
    // leaves the customer number from the first call in place.
    const FormatParams zero{};
    ApplyDefaults(settings, zero);
    EXPECT_EQ(Text(settings.label), "Kovra7100");
    EXPECT_EQ(Text(settings.soPin), "vantel");
    EXPECT_EQ(Text(settings.userPin), "5826");
    EXPECT_EQ(Text(settings.isoPath), "kv7100.iso");
    EXPECT_EQ(Text(settings.sigPath), "kv7100.sig");
    EXPECT_EQ(settings.soPinRetry, 6);
    EXPECT_EQ(settings.userPinRetry, 6);
    EXPECT_EQ(settings.keyPairCount, 9);
    EXPECT_EQ(settings.publicAreaSize, 30000u);
    EXPECT_EQ(settings.privateAreaSize, 15000u);
    EXPECT_EQ(settings.customerNumber, (std::array<uint8_t, 4>{0, 0, 0, 1}));
}

// The label is cut to its limit, and a field with no NUL is read only up to its own end.
TEST(ApplyDefaults, CutsTheLabelAndNeverReadsPastAField) {
    EngineSettings settings;
    FormatParams params{};
    std::memset(params.tokenLabel, 'L', 40);
    std::memset(params.soPin, 'S', sizeof(params.soPin));  // no NUL inside its field
    std::strcpy(params.userPin, "1234");
    params.soPinRetry = 3;
    params.rsaKeyPairCount = 4;  // not read: nine slots always
    ApplyDefaults(settings, params);
    // Forty 'L' bytes come back as thirty-two, the label's limit.
    EXPECT_EQ(Text(settings.label), std::string(32, 'L'));
    // The unterminated field gives 259 characters and nothing from the field after it.
    EXPECT_EQ(Text(settings.soPin), std::string(259, 'S'));
    EXPECT_EQ(Text(settings.userPin), "1234");
    EXPECT_EQ(settings.soPinRetry, 3);
    // userPinRetry was left at zero, so it takes the default 6, while soPinRetry keeps the 3 it
    // was given.
    EXPECT_EQ(settings.userPinRetry, 6);
    EXPECT_EQ(settings.keyPairCount, 9);
}

// The first expected digest contains no 0xFF byte, so it passes through unchanged.
TEST(HashPin, IsMd5WithFfBytesTurnedIntoFe) {
    const auto plain = HashPin("5826").value();
    const Bytes expected = {0x99, 0xf4, 0x2c, 0x47, 0x3a, 0xfe, 0x0e, 0xb4,
                            0xbd, 0x04, 0x7a, 0xe1, 0x33, 0xb8, 0x51, 0xfc};
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), expected);
    // MD5("2036") = f48c04ff ab49ff0e 5d117624 4fdfb65c
    const auto replaced = HashPin("2036").value();
    // Bytes 3 and 6 of that digest are 0xFF and become 0xFE, while byte 0 (0xF4) is left alone.
    EXPECT_EQ(replaced[3], 0xFE);
    EXPECT_EQ(replaced[6], 0xFE);
    EXPECT_EQ(replaced[0], 0xF4);
}

// Fields are checked by offset: a four-byte tag, byte 4, the customer number at 6 to 9, the label
// padded with spaces to 32 at 10, a 16-character text at 42, the serial as 16 uppercase hex digits
// at 58, the area sizes at 86 and 90, the key count at 96 and 97, and version-dependent bytes at
// 102.
TEST(BuildTokenInfoRecord, LaysOutEveryField) {
    EngineSettings settings;
    ApplyDefaults(settings, FormatParams{});
    std::strcpy(settings.label.data(), "abcde");
    settings.customerNumber = {0xDE, 0xAD, 0xBE, 0xEF};
    const std::array<uint8_t, 8> serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const auto record = BuildTokenInfoRecord(settings, serial, 0x21);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "KLFS");
    EXPECT_EQ(record[4], 1);
    EXPECT_EQ(Bytes(record.begin() + 6, record.begin() + 10), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(std::string(record.begin() + 10, record.begin() + 42),
              "abcde" + std::string(27, ' '));
    EXPECT_EQ(std::string(record.begin() + 42, record.begin() + 58), "Kovra7100Auto   ");
    EXPECT_EQ(std::string(record.begin() + 58, record.begin() + 74), "0123456789ABCDEF");
    EXPECT_EQ(record[78], 16);
    EXPECT_EQ(record[82], 4);
    // 30000 = 0x7530 is stored little-endian as 30 75 00 00, and 15000 = 0x3A98 as 98 3A 00 00.
    EXPECT_EQ(Bytes(record.begin() + 86, record.begin() + 90), (Bytes{0x30, 0x75, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 90, record.begin() + 94), (Bytes{0x98, 0x3A, 0, 0}));
    EXPECT_EQ(record[94], 60);
    EXPECT_EQ(record[95], 30);
    EXPECT_EQ(record[96], 9);
    EXPECT_EQ(record[97], 9);
    // These four bytes follow the version byte: 0x21 gives 2 1 2 1, and 0x00 gives 1 0 1 0.
    EXPECT_EQ(Bytes(record.begin() + 102, record.begin() + 106), (Bytes{2, 1, 2, 1}));
    const auto zero = BuildTokenInfoRecord(settings, serial, 0x00);
    EXPECT_EQ(Bytes(zero.begin() + 102, zero.begin() + 106), (Bytes{1, 0, 1, 0}));
}

// Each test gets a scripted token on the fake platform, its channel, and settings filled from an
// all-zero FormatParams.
class PkiScript : public ::testing::Test {
  protected:
    PkiScript() : token(fake) { ApplyDefaults(settings, FormatParams{}); }
    FakePlatform fake;
    ScriptedToken token;
    // This reference points into token, so it must be declared after token to be initialized once
    // token exists.
    transport::TokenChannel& channel = token.Channel();
    EngineSettings settings;
};

TEST_F(PkiScript, SendsTheWholeScriptInOrder) {
    // The retry count appears doubled in byte 7 of the PIN records: user 3 as 0x33, and the
    // default SO count 6 as 0x66.
    settings.userPinRetry = 3;
    ASSERT_TRUE(PkiInitialize(channel, 0x13, settings));
    const auto commands = token.Commands();
    // select, erase, MF, customer number, DF, FF FD, 9 x 2 key slots, key record,
    // 2 PIN records, info file, serial, 3 info pieces, public file, private file
    ASSERT_EQ(commands.size(), 34u);
    // These are the first four bytes: CLA, INS, P1 and P2.
    const auto header = [&](size_t i) {
        return Bytes(commands[i].begin(), commands[i].begin() + 4);
    };
    EXPECT_EQ(header(0), (Bytes{0x00, 0xA4, 0x00, 0x00}));
    EXPECT_EQ(header(1), (Bytes{0x84, 0xEE, 0x00, 0x00}));
    EXPECT_EQ(header(2), (Bytes{0x84, 0xE0, 0x00, 0x00}));
    EXPECT_EQ(header(3), (Bytes{0x84, 0xEC, 0x02, 0x00}));
    EXPECT_EQ(header(4), (Bytes{0x84, 0xE0, 0x01, 0x00}));
    // The data is compared byte for byte after the secured command's MAC is removed.
    EXPECT_EQ(CommandData(commands[5]),
              (Bytes{0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                     0x10, 0x10, 0x10, 0x10, 0x00, 0x00}));
    // Each of the nine key slots gets two commands with P2 set to its slot number, 1 to 9, which
    // fills indices 6 to 23.
    for (int slot = 0; slot < 9; ++slot) {
        EXPECT_EQ(header(6 + 2 * slot), (Bytes{0x84, 0xF0, 0x00, uint8_t(slot + 1)}));
        EXPECT_EQ(header(7 + 2 * slot), (Bytes{0x84, 0xF0, 0x00, uint8_t(slot + 1)}));
    }
    // The key record at index 24 uses P2 0.
    EXPECT_EQ(header(24), (Bytes{0x84, 0xF0, 0x00, 0x00}));
    const Bytes user = CommandData(commands[25]);
    const Bytes so = CommandData(commands[26]);
    EXPECT_EQ(header(26), (Bytes{0x84, 0xF0, 0x00, 0x01}));
    EXPECT_EQ(user[7], 0x33);
    EXPECT_EQ(so[7], 0x66);
    const auto userHash = HashPin("5826").value();
    // From byte 9 onward, the user record carries HashPin of the default user PIN.
    EXPECT_EQ(Bytes(user.begin() + 9, user.end()), Bytes(userHash.begin(), userHash.end()));
    EXPECT_EQ(CommandData(commands[27])[1], 0x01);  // A0 01
    EXPECT_EQ(header(28), (Bytes{0x80, 0xEA, 0x00, 0x00}));
    // The 474-byte info file is sent as 224 + 224 + 26 bytes at offsets 0, 0xE0 (224) and 0x1C0
    // (448).
    const std::pair<Bytes, size_t> pieces[] = {{{0x00, 0xD6, 0x00, 0x00}, 224},
                                               {{0x00, 0xD6, 0x00, 0xE0}, 224},
                                               {{0x00, 0xD6, 0x01, 0xC0}, 26}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(header(29 + i), pieces[i].first);
        EXPECT_EQ(CommandData(commands[29 + i]).size(), pieces[i].second);
    }
    const Bytes publicFile = CommandData(commands[32]);
    // The size is big-endian here (75 30 for 30000), unlike the little-endian record.
    EXPECT_EQ(Bytes(publicFile.begin(), publicFile.begin() + 4), (Bytes{0xA0, 0x02, 0x75, 0x30}));
    const Bytes privateFile = CommandData(commands[33]);
    // This gives 15000 as 3A 98, followed by three zero bytes and then 0x34 0x34.
    EXPECT_EQ(Bytes(privateFile.begin(), privateFile.begin() + 9),
              (Bytes{0xA0, 0x03, 0x3A, 0x98, 0, 0, 0, 0x34, 0x34}));
}

TEST_F(PkiScript, UncheckedStepsMayFailCheckedOnesMayNot) {
    // A rejected select and erase do not matter; a rejected create-MF ends the script.
    token.SetHandler([](const Bytes& c) -> Bytes {
        if (c[1] == 0xA4 || c[1] == 0xEE) {
            return {0x6A, 0x82};
        }
        return {};
    });
    EXPECT_TRUE(PkiInitialize(channel, 0x13, settings));
    token.SetHandler([](const Bytes& c) -> Bytes {
        // Only create-MF (INS E0 with P1 0) is rejected; the DF create uses P1 1 and is answered
        // normally.
        return (c[1] == 0xE0 && c[2] == 0x00) ? Bytes{0x69, 0x85} : Bytes{};
    });
    EXPECT_FALSE(PkiInitialize(channel, 0x13, settings));
}

// This adds a temporary directory for image and signature files, helpers that write them, and
// scripts for the reset answer and sector readback.
class FormatRun : public PkiScript {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kov_ops_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string WriteFile(const std::string& name, size_t size) {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) {
            // Byte i is i*7 plus the sector index i/2048, cut to 8 bits, so neighbouring sectors
            // differ and a sector read back from the wrong place fails the compare.
            out.put(static_cast<char>(i * 7 + i / 2048));
        }
        return path.string();
    }
    void SetPaths(const std::string& iso, const std::string& sig) {
        // The arrays are zero-filled first so nothing from a longer earlier path stays past the
        // new terminator.
        std::fill(settings.isoPath.begin(), settings.isoPath.end(), '\0');
        std::fill(settings.sigPath.begin(), settings.sigPath.end(), '\0');
        std::strcpy(settings.isoPath.data(), iso.c_str());
        std::strcpy(settings.sigPath.data(), sig.c_str());
    }
    // Every sector reads back exactly what the previous write to it carried.
    void ReadBackWhatWasWritten() {
        // This searches the log from newest to oldest for an outgoing request with the same CDB,
        // so reading sector n returns the data last written there; if none is found, the answer is
        // empty.
        token.SetSectorReadBack([this](const testing::LoggedRequest& r) {
            const auto all = fake.Requests();
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                if (it->direction == platform::Direction::Out && it->cdb == r.cdb) {
                    return it->dataOut;
                }
            }
            return Bytes{};
        });
    }
    void AnswerResetWith(size_t length, uint8_t version) {
        token.SetHandler([=](const Bytes& c) -> Bytes {
            // The reset is the five-byte command with CLA 0x57, and its answer is length bytes of
            // 0x11 with the version at index 7.
            if (c.size() == 5 && c[0] == 0x57) {
                Bytes answer(length, 0x11);
                answer[7] = version;
                return answer;
            }
            return {};
        });
    }
};

// Both 16 and 18 bytes fail; only 17 succeeds.
TEST_F(FormatRun, ResetAnswerMustBeSeventeenBytes) {
    for (size_t length : {16u, 18u}) {
        AnswerResetWith(length, 0x13);
        // With neither image nor PKI requested, only the reset and customer number run.
        EXPECT_EQ(RunFormat(channel, settings, false, false), OperationStatus::Failed);
    }
    AnswerResetWith(17, 0x13);
    EXPECT_EQ(RunFormat(channel, settings, false, false), OperationStatus::Ok);
}

// A 6D 00 answer to INS EC is accepted, but 69 88 fails the format.
TEST_F(FormatRun, CustomerNumberNotKnownToTheTokenIsFine) {
    token.SetHandler([](const Bytes& c) -> Bytes {
        return c[1] == 0xEC ? Bytes{0x6D, 0x00} : Bytes{};
    });
    EXPECT_EQ(RunFormat(channel, settings, false, false), OperationStatus::Ok);
    token.SetHandler([](const Bytes& c) -> Bytes {
        return c[1] == 0xEC ? Bytes{0x69, 0x88} : Bytes{};
    });
    EXPECT_EQ(RunFormat(channel, settings, false, true), OperationStatus::Failed);
}

// CosVersionNumber maps 0x13 and 0x0D to 13, which takes the signed update with no sector writes,
// while 0x12 (12) writes the 4096-byte image as two FE sector writes.
TEST_F(FormatRun, VersionChoosesTheImageUpdate) {
    SetPaths(WriteFile("image.iso", 4096), WriteFile("image.sig", 64));
    const std::pair<uint8_t, bool> cases[] = {{0x12, false}, {0x13, true}, {0x0D, true}};
    for (auto [version, signedUpdate] : cases) {
        AnswerResetWith(17, version);
        fake.ClearRequests();
        ReadBackWhatWasWritten();
        EXPECT_EQ(RunFormat(channel, settings, true, false), OperationStatus::Ok);
        size_t sectorWrites = 0;
        for (const auto& r : fake.Requests()) {
            sectorWrites += r.cdb[0] == 0xFE && r.direction == platform::Direction::Out;
        }
        EXPECT_EQ(sectorWrites, signedUpdate ? 0u : 2u) << int(version);
    }
}

// A 70000-byte private area is refused with PkiInitFailed before any request reaches the platform.
TEST_F(FormatRun, AreasTooLargeForTheTokenAreRefusedBeforeAnythingIsSent) {
    settings.privateAreaSize = 70000;
    EXPECT_EQ(RunFormat(channel, settings, false, true), OperationStatus::PkiInitFailed);
    EXPECT_TRUE(fake.Requests().empty());
    // Without the PKI step the sizes are not used.
    EXPECT_EQ(RunFormat(channel, settings, false, false), OperationStatus::Ok);
}

// Version 0x12 takes the unsigned path and finds no image file; 0x13 takes the signed path, which
// reports the missing files as ImageUpdateFailed.
TEST_F(FormatRun, FailedImageUpdateSkipsThePkiStep) {
    AnswerResetWith(17, 0x12);
    SetPaths((dir / "missing.iso").string(), (dir / "missing.sig").string());
    EXPECT_EQ(RunFormat(channel, settings, true, true), OperationStatus::ImageFileError);
    AnswerResetWith(17, 0x13);
    EXPECT_EQ(RunFormat(channel, settings, true, true), OperationStatus::ImageUpdateFailed);
    // INS E0 is the script's create command, so none may appear here.
    for (const auto& c : token.Commands()) {
        EXPECT_NE(c[1], 0xE0) << "no PKI command after a failed image update";
    }
}

TEST_F(FormatRun, UnsignedUpdateStopsAtACorruptSector) {
    const std::string iso = WriteFile("corrupt.iso", 3 * 2048);
    // An all-zero readback fails the first sector's compare, so only one write goes out before the
    // update stops.
    token.SetSectorReadBack([](const testing::LoggedRequest&) { return Bytes(2048, 0x00); });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImageUnsigned(channel, iso), OperationStatus::ImageUpdateFailed);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Write & Verify error!\n");
    size_t writes = 0;
    for (const auto& r : fake.Requests()) {
        writes += r.cdb[0] == 0xFE && r.direction == platform::Direction::Out;
    }
    EXPECT_EQ(writes, 1u);
}

// 2049 bytes make two sectors, and the second holds a single image byte; the token pads it with
// zeros, and the compare covers only that byte.
TEST_F(FormatRun, UnsignedUpdateComparesAShortLastSectorOverItsBytes) {
    const std::string iso = WriteFile("short.iso", 2049);
    std::ifstream in(iso, std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    token.SetSectorReadBack([&](const testing::LoggedRequest& r) {
        // The sector number comes from CDB bytes 6 to 9, read big-endian.
        const uint32_t sector =
            (uint32_t{r.cdb[6]} << 24) | (r.cdb[7] << 16) | (r.cdb[8] << 8) | r.cdb[9];
        Bytes sectorBytes(2048, 0x00);  // the token pads the partition with zeros
        const size_t begin = sector * 2048;
        // For sector 1, begin is 2048 and n is 1.
        const size_t n = std::min<size_t>(2048, original.size() - begin);
        std::copy_n(original.begin() + begin, n, sectorBytes.begin());
        return sectorBytes;
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImageUnsigned(channel, iso), OperationStatus::Ok);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto requests = fake.Requests();
    // One write and one readback per sector, for two sectors, makes four requests.
    ASSERT_EQ(requests.size(), 4u);
    // requests[2] is the second sector's write, and its transfer length is 1.
    EXPECT_EQ(requests[2].transferLength, 1u);
}

// An empty image and a missing image both give ImageFileError with nothing sent.
TEST_F(FormatRun, UnsignedUpdateWithoutImageSendsNothing) {
    WriteFile("empty.iso", 0);
    EXPECT_EQ(WriteImageUnsigned(channel, (dir / "empty.iso").string()),
              OperationStatus::ImageFileError);
    EXPECT_EQ(WriteImageUnsigned(channel, (dir / "none.iso").string()),
              OperationStatus::ImageFileError);
    EXPECT_TRUE(fake.Requests().empty());
}

// Each sector's data is a 4-byte big-endian index followed by up to 2048 image bytes, so a full
// sector has Lc 2052 and the one-byte tail of 2049 has Lc 5; P2 is 0x02 only on the last sector.
TEST_F(FormatRun, SignedUpdateSplitsTheImageIntoSectors) {
    struct Case {
        size_t size;
        std::vector<std::pair<uint8_t, size_t>> sectors;  // P2, Lc
    };
    const Case cases[] = {{2048, {{0x02, 2052}}},
                          {2049, {{0x01, 2052}, {0x02, 5}}},
                          {4096, {{0x01, 2052}, {0x02, 2052}}},
                          {6144, {{0x01, 2052}, {0x01, 2052}, {0x02, 2052}}}};
    const std::string sig = WriteFile("s.sig", 100);
    for (const auto& c : cases) {
        // Using a fresh token for each case starts its command log empty.
        ScriptedToken fresh(fake);
        const std::string iso = WriteFile("s.iso", c.size);
        ASSERT_TRUE(WriteImageSigned(fresh.Channel(), iso, sig));
        const auto commands = fresh.Commands();
        ASSERT_EQ(commands.size(), c.sectors.size() + 1) << c.size;
        // The first command carries the 100-byte signature file with header 80 FC 18 00.
        EXPECT_EQ(Bytes(commands[0].begin(), commands[0].begin() + 4),
                  (Bytes{0x80, 0xFC, 0x18, 0x00}));
        EXPECT_EQ(CommandData(commands[0]).size(), 100u);
        for (size_t i = 0; i < c.sectors.size(); ++i) {
            const Bytes data = CommandData(commands[i + 1]);
            EXPECT_EQ(commands[i + 1][3], c.sectors[i].first);
            EXPECT_EQ(data.size(), c.sectors[i].second);
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0, 0, 0, uint8_t(i)}));
        }
    }
}

// A missing signature, an empty image, or a directory given as the image each fail with no command
// sent.
TEST_F(FormatRun, SignedUpdateNeedsItsSignatureFirst) {
    const std::string iso = WriteFile("i.iso", 2048);
    EXPECT_FALSE(WriteImageSigned(channel, iso, (dir / "none.sig").string()));
    EXPECT_TRUE(token.Commands().empty());
    // An image that cannot be sent is found before the signature goes.
    WriteFile("e.iso", 0);
    EXPECT_FALSE(WriteImageSigned(channel, (dir / "e.iso").string(), WriteFile("x.sig", 8)));
    EXPECT_FALSE(WriteImageSigned(channel, dir.string(), WriteFile("x.sig", 8)));
    EXPECT_TRUE(token.Commands().empty());
}

// Records every progress report.
class RecordingProgress final : public FormatProgress {
  public:
    struct Step {
        FormatPhase phase;
        uint64_t done;
        uint64_t total;
    };
    // RunFormat calls this at each step, and every report is kept in the order it arrives.
    void Report(FormatPhase phase, uint64_t done, uint64_t total) override {
        reports.push_back({phase, done, total});
    }
    // The reports of one phase, in order.
    std::vector<Step> Of(FormatPhase phase) const {
        std::vector<Step> of;
        std::copy_if(reports.begin(), reports.end(), std::back_inserter(of),
                     [&](const Step& r) { return r.phase == phase; });
        return of;
    }
    std::vector<Step> reports;
};

// The phases come in order; within each one done climbs from 0 to its total without ever
// going back, and the totals are the image's bytes and the script's commands.
TEST_F(FormatRun, ProgressClimbsThroughEveryPhaseItRuns) {
    // The readback echoes earlier writes so the unsigned version passes its compare.
    SetPaths(WriteFile("p.iso", 5000), WriteFile("p.sig", 64));
    ReadBackWhatWasWritten();
    struct Case {
        uint8_t version;
        bool image;
        bool pki;
        std::vector<FormatPhase> phases;
    };
    const Case cases[] = {
        {0x13, false, false, {FormatPhase::Reset}},
        {0x12, true, false, {FormatPhase::Reset, FormatPhase::Image}},
        {0x13, true, true, {FormatPhase::Reset, FormatPhase::Image, FormatPhase::Pki}},
        {0x13, false, true, {FormatPhase::Reset, FormatPhase::Pki}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.image ? " image" : "") + (c.pki ? " pki" : ""));
        AnswerResetWith(17, c.version);
        RecordingProgress progress;
        const size_t commandsBefore = token.Commands().size();
        ASSERT_EQ(RunFormat(channel, settings, c.image, c.pki, {nullptr, &progress}),
                  OperationStatus::Ok);
        std::vector<FormatPhase> phases;
        for (const auto& r : progress.reports) {
            // Runs of reports with the same phase are collapsed, so a phase that came back later
            // would appear twice and fail the match.
            if (phases.empty() || phases.back() != r.phase) {
                phases.push_back(r.phase);
            }
        }
        EXPECT_EQ(phases, c.phases) << "each phase once, in order";
        for (const FormatPhase phase : c.phases) {
            const auto reports = progress.Of(phase);
            ASSERT_GE(reports.size(), 2u);
            EXPECT_EQ(reports.front().done, 0u);
            EXPECT_EQ(reports.back().done, reports.back().total);
            for (size_t i = 1; i < reports.size(); ++i) {
                EXPECT_GE(reports[i].done, reports[i - 1].done);
                EXPECT_EQ(reports[i].total, reports.front().total);
            }
        }
        // The reset counts as a single step.
        EXPECT_EQ(progress.Of(FormatPhase::Reset).back().total, 1u);
        if (c.image) {
            EXPECT_EQ(progress.Of(FormatPhase::Image).back().total, 5000u);
            // 5000 bytes = 2048 + 2048 + 904, so there are three sectors and, with the initial 0,
            // four reports.
            EXPECT_EQ(progress.Of(FormatPhase::Image).size(), 4u) << "0, then after each sector";
        }
        if (c.pki) {
            // Every command the script sent, counted once: the customer number and the
            // signed image's commands (if any) come before it.
            const size_t imageCommands = c.image ? 1 + 3 : 0;
            // The reset and customer number make 2, and the signed update adds its signature plus
            // three sector commands.
            EXPECT_EQ(progress.Of(FormatPhase::Pki).back().total,
                      token.Commands().size() - commandsBefore - 2 - imageCommands);
            // PkiCommandCount must give the same total from the settings alone.
            EXPECT_EQ(progress.Of(FormatPhase::Pki).back().total, PkiCommandCount(settings));
        }
    }
    // A script that fails half-way stops short of its total.
    token.SetHandler([](const Bytes& c) -> Bytes {
        // Every INS F0 (key slots, key record, PIN records) is rejected, so the script stops at
        // the first one.
        return c[1] == 0xF0 ? Bytes{0x69, 0x85} : Bytes{};
    });
    RecordingProgress progress;
    EXPECT_EQ(RunFormat(channel, settings, false, true, {nullptr, &progress}),
              OperationStatus::PkiInitFailed);
    EXPECT_LT(progress.Of(FormatPhase::Pki).back().done, PkiCommandCount(settings));
}

}  // namespace
}  // namespace kov::operations
