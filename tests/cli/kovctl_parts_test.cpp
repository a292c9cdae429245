// kovctl's own pieces: the APDU parser of `apdu`, the provisioning log, and the token
// directory of `list` and `watch` over the fake platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apdu_command.h"
#include "provisioning_log.h"
#include "support/fake_platform.h"
#include "token_directory.h"

namespace {

using kov::cli::ParseApdu;

TEST(ParseApduTest, TheFourCasesAndMalformedCommands) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool valid;
        uint32_t lc, le;
    };
    const std::vector<Case> cases = {
        {{0x00, 0xA4, 0x00, 0x00}, true, 0, 0},                           // case 1
        {{0x00, 0x84, 0x00, 0x00, 0x08}, true, 0, 8},                     // case 2
        {{0x80, 0xB0, 0x00, 0x00, 0x00}, true, 0, 256},                   // Le 00: 256
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01}, true, 2, 0},         // case 3
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01, 0x10}, true, 2, 16},  // case 4
        {{0x00, 0xA4, 0x00}, false, 0, 0},                                // too short
        {{0x00, 0xA4, 0x00, 0x00, 0x03, 0xA0, 0x01}, false, 0, 0},        // Lc beyond the end
        {{0x00, 0xA4, 0x00, 0x00, 0x01, 0xA0, 0x01, 0x02}, false, 0, 0},  // bytes after Le
        {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x01}, false, 0, 0},              // Lc 0 with data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto parsed = ParseApdu(c.bytes);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!parsed) {
            continue;
        }
        parsed->FixData();
        EXPECT_EQ(parsed->command.CLA, c.bytes[0]);
        EXPECT_EQ(parsed->command.INS, c.bytes[1]);
        EXPECT_EQ(parsed->command.Lc, c.lc);
        EXPECT_EQ(parsed->command.Le, c.le);
        ASSERT_EQ(parsed->data.size(), c.lc);
        EXPECT_EQ(parsed->command.data == nullptr, c.lc == 0);
        if (c.lc > 0) {
            EXPECT_EQ(parsed->command.data[0], c.bytes[5]);
        }
    }
}

// The log file is named after the test process id so concurrent test binaries don't share it;
// removing it first clears any file left by an earlier run.
TEST(ProvisioningLogTest, LinesAreAppendedAsJsonWithTheRecordFields) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kovctl_log_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    // This seeded line must survive, which shows that Open appends to an existing file rather than
    // truncating it.
    std::ofstream(path) << "{\"kept\":1}\n";

    kov::cli::TokenRecord record;
    // The time is given to the millisecond so the expected JSON can check that the fraction is
    // written as ".123".
    record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781289605123));
    record.token = "KX 0004 VSCR 1";
    record.serial = "4B56530000000001";
    record.cosVersion = "1.3";
    record.pkiInitialize = true;
    record.result = 19;
    record.durationMs = 1234;
    {
        std::string error;
        auto log = kov::cli::ProvisioningLog::Open(path.string(), &error);
        ASSERT_TRUE(log) << error;
        ASSERT_TRUE(log->Append(kov::cli::LogLine(record, "station-7"), &error)) << error;
        // Clearing the serial must give a JSON null, and setting updateCdrom must add "cdrom"
        // after "pki" in the operations list.
        record.serial.reset();
        record.updateCdrom = true;
        ASSERT_TRUE(log->Append(kov::cli::LogLine(record, "station-7"), &error)) << error;
    }
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    // The file is removed before any assertion, because a failing ASSERT returns at once and would
    // leave it behind.
    std::filesystem::remove(path);
    // Three lines: the seeded one, then one for each Append.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], nlohmann::json({{"kept", 1}}));
    // Only pkiInitialize is set for the first record, so operations holds just "pki"; result 19 is
    // also expected to carry its name.
    EXPECT_EQ(lines[1], nlohmann::json({{"time", "2026-06-12T18:40:05.123Z"},
                                        {"host", "station-7"},
                                        {"token", "KX 0004 VSCR 1"},
                                        {"serial", "4B56530000000001"},
                                        {"cos_version", "1.3"},
                                        {"operations", {"pki"}},
                                        {"result", 19},
                                        {"result_name", "PkiInitFailed"},
                                        {"duration_ms", 1234}}));
    EXPECT_TRUE(lines[2]["serial"].is_null());
    EXPECT_EQ(lines[2]["operations"], nlohmann::json({"pki", "cdrom"}));
}

// Open on a path inside a missing directory must return null and leave a message in error.
TEST(ProvisioningLogTest, UnwritablePlaceIsReported) {
    std::string error;
    EXPECT_EQ(kov::cli::ProvisioningLog::Open("/nonexistent-dir/x.log", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(TokenDirectoryTest, FindsAndNamesTokensAsTheEngineDoes) {
    const std::string id = "#cdrom&ven_usb&prod_token_zaridezu&rev_1.00";
    kov::testing::FakePlatform platform;
    platform.AddDevice({"/Bus/Tok1" + id});
    // Bus type 11 is not USB, so this drive has the identifier but must still be rejected.
    platform.AddDevice({"/bus/sata" + id, /*busType=*/11});                    // not on USB
    platform.AddDevice({"/bus/dvd#cdrom&ven_hl-dt-st&prod_dvdram&rev_1.00"});  // no token
    // This drive is on USB with the identifier, but opening it fails, so it cannot be listed.
    platform.AddDevice({"/bus/busy" + id, kov::platform::kBusTypeUsb, /*openFails=*/true});
    platform.AddDevice({"/bus/tok2" + id});
    platform.AddDevice({"/bus/tok3" + id});
    // tok2 and tok3 are left out of the enumeration order, so the scan does not see them and they
    // can come in later through Arrived.
    platform.SetEnumerationOrder({"/Bus/Tok1" + id, "/bus/sata" + id,
                                  "/bus/dvd#cdrom&ven_hl-dt-st&prod_dvdram&rev_1.00",
                                  "/bus/busy" + id});

    kov::cli::TokenDirectory directory(platform);
    // Of the four enumerated drives only Tok1 qualifies, and its path keeps its original letter
    // case.
    ASSERT_TRUE(directory.Scan());
    ASSERT_EQ(directory.Tokens().size(), 1u);
    EXPECT_EQ(directory.Tokens()[0].name, "KX 0004 VSCR 1");
    EXPECT_EQ(directory.Tokens()[0].path, "/Bus/Tok1" + id);
    // The two drives that opened for the test (Tok1, sata) are closed again; the one
    // without the identifier is not opened at all.
    EXPECT_EQ(platform.ClosedHandles().size(), 2u);

    // Arrivals come lower-cased, as the engine's monitor takes them; a second report of
    // the same drive adds nothing.
    EXPECT_EQ(directory.Arrived("/BUS/TOK2" + id), "KX 0004 VSCR 2");
    EXPECT_EQ(directory.Arrived("/bus/tok2" + id), std::nullopt);
    // The non-USB drive is rejected on arrival just as it was during the scan.
    EXPECT_EQ(directory.Arrived("/bus/sata" + id), std::nullopt);
    // The scanned token's removal is recognised whatever the letter case of its path.
    EXPECT_EQ(directory.Removed("/bus/tok1" + id), "KX 0004 VSCR 1");
    // A second removal of the same token finds nothing left to remove.
    EXPECT_EQ(directory.Removed("/bus/tok1" + id), std::nullopt);
    // The engine's rule: the smallest number from count + 1 that is free.
    EXPECT_EQ(directory.Arrived("/bus/tok3" + id), "KX 0004 VSCR 3");
    ASSERT_EQ(directory.Tokens().size(), 2u);
    // The token that arrived earlier comes first in the list.
    EXPECT_EQ(directory.Tokens()[0].name, "KX 0004 VSCR 2");

    // A fresh directory over a platform whose enumeration fails must report failure from Scan.
    platform.failEnumeration = true;
    EXPECT_FALSE(kov::cli::TokenDirectory(platform).Scan());
}

}  // namespace
