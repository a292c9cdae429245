// kovctl run as a program against a simulated bus (kovsim), with the real engine library
// beside it: the batch run of `format` (present token, auto mode, failures, settings
// errors, Ctrl-C), its provisioning log, and the `info`, `list`, `apdu` and `watch`
// commands.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/token_identity.h"
#include "kovctl_process.h"
#include "kovctl_test_fixture.h"
#include "support/sha256_hex.h"
#include "support/simulated_bus.h"

namespace {

namespace fs = std::filesystem;
using kov::testing::Events;
using kov::testing::JsonLines;
using kov::testing::KovctlProcess;
using kov::testing::kSoPin;
using kov::testing::kUserPin;
using kov::testing::ReadFile;
using kov::testing::RunKovctl;
using kov::testing::Sha256Hex;
using kov::testing::SimulatedBus;
using nlohmann::json;

// `kovctl format` runs with the settings file good.ini and the log of the fixture.
class KovctlFormatTest : public kov::testing::KovctlTest {
  protected:
    std::vector<std::string> FormatArgs(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"format", "--ini", (dir_ / "good.ini").string(), "--log",
                                         log_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(KovctlFormatTest, FormatsThePresentTokenLogsItAndInfoReadsItBack) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--cos", "0x13"});
    ASSERT_TRUE(bus.Ready());

    const auto run =
        RunKovctl(KOVCTL_PATH, FormatArgs({"--once", "--json"}), bus.Directory(), dir_.string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto events = JsonLines(run.out);
    const auto starts = Events(events, "start");
    const auto results = Events(events, "result");
    const auto summaries = Events(events, "summary");
    ASSERT_EQ(starts.size(), 1u) << run.out;
    ASSERT_EQ(results.size(), 1u) << run.out;
    ASSERT_EQ(summaries.size(), 1u) << run.out;
    EXPECT_EQ(starts[0]["token"], "KX 0004 VSCR 1");
    EXPECT_EQ(starts[0]["operations"], json({"pki", "cdrom"}));
    EXPECT_EQ(results[0]["result"], 1);
    EXPECT_EQ(results[0]["result_name"], "Success");
    EXPECT_EQ(results[0]["serial"], Serial(bus, 1));
    EXPECT_EQ(results[0]["cos_version"], "1.3");
    EXPECT_EQ(summaries[0]["total"], 1);
    EXPECT_EQ(summaries[0]["success"], 1);
    EXPECT_EQ(summaries[0]["failure"], 0);
    EXPECT_EQ(summaries[0]["interrupted"], false);

    const auto log = JsonLines(ReadFile(log_));
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(log[0].is_object());
    EXPECT_EQ(log[0]["serial"], Serial(bus, 1));
    EXPECT_EQ(log[0]["token"], "KX 0004 VSCR 1");
    EXPECT_EQ(log[0]["result_name"], "Success");
    EXPECT_EQ(log[0]["host"], results[0]["host"]);
    EXPECT_TRUE(log[0]["time"].get<std::string>().ends_with("Z"));
    EXPECT_GE(log[0]["duration_ms"].get<int>(), 0);
    EXPECT_EQ(bus.Dump(1)["image"]["sha256"], Sha256Hex(ReadFile(dir_ / "demo.iso")));
    ExpectNoPin(run.out + run.err + ReadFile(log_));

    const auto info = RunKovctl(KOVCTL_PATH, {"info", "--json"}, bus.Directory(), dir_.string());
    ASSERT_EQ(info.exitCode, 0) << info.out << info.err;
    const json values = json::parse(info.out, nullptr, false);
    ASSERT_TRUE(values.is_object()) << info.out;
    EXPECT_EQ(values["serial"], Serial(bus, 1));
    EXPECT_EQ(values["cos_version"], "1.3");
    EXPECT_EQ(values["admin_pin_max_retry"], "6");
    EXPECT_EQ(values["user_pin_max_retry"], "5");
    EXPECT_EQ(values["user_pin_retry_left"], "5");
    EXPECT_EQ(values["rsa_key_pairs"], "9");
    EXPECT_EQ(values.size(), 10u);
    ExpectNoPin(info.out + info.err);
}

TEST_F(KovctlFormatTest, EachResultIsRecordedAndATokenProvisionedBeforeIsSkippedOrFormattedAgain) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    Write("records.ini", Ini("false", "true", "true") +
                             "[Records]\nStore=records.db\n"
                             "Station=desk-e2e\n");
    // The same store under another station name, provisioning again by its setting (a
    // name that a spreadsheet would take for a formula, for the CSV export below).
    Write("again.ini", Ini("false", "true", "true") +
                           "[Records]\nStore=records.db\n"
                           "Station==1+2,desk\nAlreadyProvisioned=again\n");
    const auto format = [&](const std::string& ini) {
        return RunKovctl(
            KOVCTL_PATH,
            {"format", "--ini", (dir_ / ini).string(), "--json", "--log", log_.string()},
            bus.Directory(), dir_.string());
    };

    const auto first = format("records.ini");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto firstResult = Events(JsonLines(first.out), "result");
    ASSERT_EQ(firstResult.size(), 1u) << first.out;
    EXPECT_FALSE(firstResult[0].contains("previously")) << first.out;
    const std::string serial = Serial(bus, 1);
    const std::string previously =
        "already provisioned on desk-e2e at " + firstResult[0]["time"].get<std::string>();

    // Skipped by default: not formatted, not a failure, no log line, no record.
    json before = bus.Dump(1);
    before.erase("stats");
    const auto second = format("records.ini");
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const auto secondEvents = JsonLines(second.out);
    EXPECT_TRUE(Events(secondEvents, "start").empty()) << second.out;
    const auto skipped = Events(secondEvents, "skipped");
    ASSERT_EQ(skipped.size(), 1u) << second.out;
    EXPECT_EQ(skipped[0]["serial"], serial);
    EXPECT_EQ(skipped[0]["token"], "KX 0004 VSCR 1");
    EXPECT_EQ(skipped[0]["previously"], previously);
    const auto summary = Events(secondEvents, "summary");
    ASSERT_EQ(summary.size(), 1u) << second.out;
    EXPECT_EQ(summary[0]["total"], 1);
    EXPECT_EQ(summary[0]["skipped"], 1);
    EXPECT_EQ(summary[0]["success"], 0);
    EXPECT_EQ(summary[0]["failure"], 0);
    json after = bus.Dump(1);
    after.erase("stats");
    EXPECT_EQ(after, before) << "the token was changed";
    EXPECT_EQ(JsonLines(ReadFile(log_)).size(), 1u);

    // In human words, as an operator reads it.
    const auto human = RunKovctl(KOVCTL_PATH, {"format", "--ini", (dir_ / "records.ini").string()},
                                 bus.Directory(), dir_.string());
    EXPECT_EQ(human.exitCode, 0) << human.out << human.err;
    EXPECT_NE(human.out.find("KX 0004 VSCR 1: serial " + serial + " " + previously +
                             "; skipped, not formatted"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("Total: 1  Success: 0  Failure: 0  Skipped: 1"), std::string::npos)
        << human.out;

    // Provisioned again where the setting says so: the operator is told, and it is recorded.
    const auto third = format("again.ini");
    ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
    const auto thirdEvents = JsonLines(third.out);
    ASSERT_EQ(Events(thirdEvents, "start").size(), 1u) << third.out;
    EXPECT_EQ(Events(thirdEvents, "start")[0]["previously"], previously);
    const auto thirdResult = Events(thirdEvents, "result");
    ASSERT_EQ(thirdResult.size(), 1u) << third.out;
    EXPECT_EQ(thirdResult[0]["result_name"], "Success");
    EXPECT_EQ(thirdResult[0]["previously"], previously);
    EXPECT_EQ(thirdResult[0]["serial"], serial);
    EXPECT_EQ(JsonLines(ReadFile(log_)).size(), 2u);

    // The records, read back through the records command with the same settings.
    const auto list = RunKovctl(
        KOVCTL_PATH, {"records", "export", "--json", "--ini", (dir_ / "records.ini").string()}, "",
        dir_.string());
    ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
    const auto records = JsonLines(list.out);
    ASSERT_EQ(records.size(), 2u) << list.out;
    EXPECT_EQ(records[0]["station"], "desk-e2e");
    EXPECT_EQ(records[1]["station"], "=1+2,desk");
    for (const json& record : records) {
        EXPECT_EQ(record["serial"], serial);
        EXPECT_EQ(record["token"], "KX 0004 VSCR 1");
        EXPECT_NE(record["device_path"].get<std::string>().find("cdrom&ven_"), std::string::npos);
        EXPECT_EQ(record["cos_version"], "1.3");
        EXPECT_EQ(record["operations"], "pki,cdrom");
        EXPECT_EQ(record["result_name"], "Success");
        EXPECT_EQ(record["image_sha256"],
                  kov::devices::LowerAscii(Sha256Hex(ReadFile(dir_ / "demo.iso"))));
        EXPECT_EQ(record["settings_fingerprint"].get<std::string>().size(), 64u);
        EXPECT_FALSE(record["program_version"].get<std::string>().empty());
    }
    EXPECT_NE(records[0]["uuid"], records[1]["uuid"]);
    EXPECT_EQ(records[0]["settings_fingerprint"], records[1]["settings_fingerprint"]);

    const auto show = RunKovctl(
        KOVCTL_PATH, {"records", "show", serial, "--store", (dir_ / "records.db").string()}, "",
        dir_.string());
    EXPECT_EQ(show.exitCode, 0) << show.out << show.err;
    EXPECT_NE(show.out.find(serial + ": already provisioned on =1+2,desk at " +
                            records[1]["time"].get<std::string>()),
              std::string::npos)
        << show.out;
    const auto unknown = RunKovctl(
        KOVCTL_PATH,
        {"records", "show", "00000000DEADBEEF", "--store", (dir_ / "records.db").string()}, "",
        dir_.string());
    EXPECT_EQ(unknown.exitCode, 1) << unknown.out << unknown.err;

    // CSV: a header and one line per record; a field with a comma is quoted, a station
    // name a spreadsheet would run as a formula is disarmed.
    const auto csv = RunKovctl(KOVCTL_PATH,
                               {"records", "export", "--csv", "--store",
                                (dir_ / "records.db").string(), "--result", "success"},
                               "", dir_.string());
    ASSERT_EQ(csv.exitCode, 0) << csv.out << csv.err;
    const std::string uuid = records[0]["uuid"];
    EXPECT_TRUE(csv.out.starts_with("uuid,time,station,os_user,token,device_path,serial,"))
        << csv.out;
    EXPECT_NE(csv.out.find(uuid + "," + records[0]["time"].get<std::string>() + ",desk-e2e,"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find("," + records[1]["time"].get<std::string>() + ",\"'=1+2,desk\","),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find(",1.3,\"pki,cdrom\",1,Success,"), std::string::npos) << csv.out;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;
    const auto none = RunKovctl(KOVCTL_PATH,
                                {"records", "export", "--json", "--store",
                                 (dir_ / "records.db").string(), "--since", "2999-01-01"},
                                "", dir_.string());
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "");

    // Nothing of the PINs in the database, its journal, or what the commands printed.
    std::string stored;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("records.db")) {
            stored += ReadFile(entry.path());
        }
    }
    EXPECT_FALSE(stored.empty());
    ExpectNoPin(stored + first.out + second.out + third.out + list.out + show.out);
    // The default store stays unused when the INI names one.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "kovformat" / "records.db"));

    // A shared server that cannot be reached: the station's own file (the default
    // one, as the server's outbox) answers, and says so.
    const auto fallback =
        RunKovctl(KOVCTL_PATH,
                  {"records", "summary", "--json", "--ini", (dir_ / "records.ini").string(),
                   "--store", "host=" + (dir_ / "no-server").string() + " dbname=kov"},
                  "", dir_.string());
    EXPECT_EQ(fallback.exitCode, 0) << fallback.out << fallback.err;
    EXPECT_NE(fallback.err.find("showing this station's records only"), std::string::npos)
        << fallback.err;
    EXPECT_EQ(json::parse(fallback.out, nullptr, false).value("total", -1), 0) << fallback.out;
}

TEST_F(KovctlFormatTest, AutoModeFormatsTokensPluggedDuringTheWait) {
    SimulatedBus bus(KOVSIM_PATH);
    ASSERT_TRUE(bus.Ready());
    KovctlProcess kovctl(KOVCTL_PATH, FormatArgs({"--auto", "--count", "2"}), bus.Directory(),
                         dir_.string());
    ASSERT_TRUE(kovctl.WaitForOutput("waiting for a token")) << kovctl.Out() << kovctl.Err();
    // "waiting" comes just before the engine's first wait starts its device monitor.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto first = bus.Plug({"--serial", "00112233AABBCC01", "--cos", "0x12"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(kovctl.WaitForOutput("Success")) << kovctl.Out() << kovctl.Err();
    // The operator takes the token off and puts the next one in.
    ASSERT_TRUE(bus.Unplug(*first));
    ASSERT_TRUE(bus.Plug({"--serial", "00112233AABBCC02", "--old-cos"}));

    ASSERT_EQ(kovctl.Wait(), 0) << kovctl.Out() << kovctl.Err();
    const std::string out = kovctl.Out();
    EXPECT_NE(out.find("token inserted"), std::string::npos) << out;
    EXPECT_NE(out.find("token removed"), std::string::npos) << out;
    EXPECT_NE(out.find("Total: 2  Success: 2  Failure: 0"), std::string::npos) << out;
    const auto log = JsonLines(ReadFile(log_));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["serial"], "00112233AABBCC01");
    EXPECT_EQ(log[0]["cos_version"], "1.2");
    EXPECT_EQ(log[1]["serial"], "00112233AABBCC02");
    EXPECT_EQ(log[1]["operations"], json({"pki", "cdrom"}));
    ExpectNoPin(out + kovctl.Err() + ReadFile(log_));
}

// Whether a token's dump holds the information file the PKI initialisation writes.
bool HasInformationFile(const json& dump) {
    for (const json& file : dump["files"]) {
        if (file.value("fid", "") == "A001") {
            return true;
        }
    }
    return false;
}

uint64_t Exchanges(SimulatedBus& bus, uint32_t id) {
    return bus.Dump(id)["stats"]["exchanges"].get<uint64_t>();
}

TEST_F(KovctlFormatTest, ATokenInsertedBesideAFormattedOneIsTheOneFormatted) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    KovctlProcess kovctl(KOVCTL_PATH, FormatArgs({"--auto", "--count", "3", "--no-cdrom"}),
                         bus.Directory(), dir_.string());
    ASSERT_TRUE(kovctl.WaitForOutput("waiting for a token")) << kovctl.Out() << kovctl.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor starts
    const uint64_t firstDone = Exchanges(bus, 1);

    // The first token stays attached while the second goes in.
    const auto second = bus.Plug({"--serial", "00112233AABBCC02"});
    ASSERT_TRUE(second);
    // Its result is logged (after its information was read back) before the next wait.
    const uint64_t secondDone = [&] {
        for (int i = 0; i < 300 && JsonLines(ReadFile(log_)).size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Exchanges(bus, *second);
    }();
    ASSERT_EQ(JsonLines(ReadFile(log_)).size(), 2u) << kovctl.Out() << kovctl.Err();
    // A token that does not answer at all: one failure, and nobody else is formatted.
    ASSERT_TRUE(bus.Plug({"--fail-next", "1000000"}));

    ASSERT_EQ(kovctl.Wait(), 1) << kovctl.Out() << kovctl.Err();
    const std::string out = kovctl.Out();
    EXPECT_NE(out.find("Total: 3  Success: 2  Failure: 1"), std::string::npos) << out;
    const auto log = JsonLines(ReadFile(log_));
    ASSERT_EQ(log.size(), 3u) << ReadFile(log_);
    EXPECT_EQ(log[0]["token"], "KX 0004 VSCR 1");
    EXPECT_EQ(log[0]["serial"], Serial(bus, 1));
    EXPECT_EQ(log[0]["cos_version"], "1.3");
    EXPECT_EQ(log[1]["token"], "KX 0004 VSCR 2");
    EXPECT_EQ(log[1]["serial"], "00112233AABBCC02");
    EXPECT_EQ(log[1]["cos_version"], "1.3");
    EXPECT_EQ(log[2]["result_name"], "Failed");
    EXPECT_TRUE(log[2]["serial"].is_null());
    EXPECT_NE(log[0]["serial"], log[1]["serial"]);
    // Each provisioned token carries its own files; after its format nobody touched it
    // again (reading its information back is the only exchange that followed).
    EXPECT_TRUE(HasInformationFile(bus.Dump(1)));
    EXPECT_TRUE(HasInformationFile(bus.Dump(*second)));
    EXPECT_EQ(Exchanges(bus, 1), firstDone);
    EXPECT_EQ(Exchanges(bus, *second), secondDone);
}

TEST_F(KovctlFormatTest, TwoProcessesSendingCommandsToOneTokenNeverGetEachOthersReplies) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    constexpr int kCommands = 400;
    // One process reads the customer number (4 bytes), the other the serial (8 bytes):
    // a reply of the wrong length is the other process's.
    const auto run = [&](const std::string& command, const std::string& name) {
        fs::create_directories(dir_ / name);
        std::vector<std::string> args = {"apdu"};
        args.insert(args.end(), kCommands, command);
        return std::make_unique<KovctlProcess>(KOVCTL_PATH, args, bus.Directory(),
                                               (dir_ / name).string());
    };
    auto customer = run("80FC020004", "customer");
    auto serial = run("80EA000008", "serial");
    ASSERT_EQ(customer->Wait(), 0) << customer->Err();
    ASSERT_EQ(serial->Wait(), 0) << serial->Err();
    const auto crossed = [](const std::string& out, size_t dataBytes) {
        int lines = 0;
        int wrong = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line); ++lines) {
            wrong += line.size() != 2 * dataBytes + 5 || !line.ends_with(" 9000");
        }
        return std::make_pair(lines, wrong);
    };
    EXPECT_EQ(crossed(customer->Out(), 4), std::make_pair(kCommands, 0));
    EXPECT_EQ(crossed(serial->Out(), 8), std::make_pair(kCommands, 0));
}

TEST_F(KovctlFormatTest, AFormatAndInformationQueriesAtOnceAreBothRight) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--latency-ms", "2"});
    ASSERT_TRUE(bus.Ready());
    // Formatted once with user PIN retries 5, then again with 3 while `info` runs.
    ASSERT_EQ(
        RunKovctl(KOVCTL_PATH, FormatArgs({"--once", "--no-cdrom"}), bus.Directory(), dir_.string())
            .exitCode,
        0);
    std::string ini = Ini("false", "true", "false");
    ini.replace(ini.find("UserPINRetry=5"), 14, "UserPINRetry=3");
    Write("again.ini", ini);
    KovctlProcess format(KOVCTL_PATH,
                         {"format", "--ini", (dir_ / "again.ini").string(), "--once", "--json",
                          "--already-provisioned", "again"},
                         bus.Directory(), dir_.string());
    ASSERT_TRUE(format.WaitForOutput("\"start\"")) << format.Out() << format.Err();
    std::set<std::string> seen;
    for (int query = 0; query < 20 && seen.size() < 2; ++query) {
        const auto info =
            RunKovctl(KOVCTL_PATH, {"info", "--json"}, bus.Directory(), dir_.string());
        ASSERT_EQ(info.exitCode, 0) << info.out << info.err;
        const json values = json::parse(info.out, nullptr, false);
        ASSERT_TRUE(values.is_object()) << info.out;
        EXPECT_EQ(values["serial"], Serial(bus, 1));
        EXPECT_EQ(values["user_pin_max_retry"], values["user_pin_retry_left"]);
        seen.insert(values["user_pin_max_retry"].get<std::string>());
    }
    ASSERT_EQ(format.Wait(), 0) << format.Out() << format.Err();
    EXPECT_EQ(Events(JsonLines(format.Out()), "result")[0]["result_name"], "Success");
    for (const std::string& retries : seen) {
        EXPECT_TRUE(retries == "5" || retries == "3") << retries;
    }
    EXPECT_EQ(bus.Dump(1)["stats"]["mac_failures"], 0);
}

TEST_F(KovctlFormatTest, FailingTokenIsCountedLoggedAndExitsOne) {
    SimulatedBus bus(KOVSIM_PATH);
    ASSERT_TRUE(bus.Ready());
    // Every pass-through request fails: the token does not even answer the reset.
    ASSERT_TRUE(bus.Plug({"--fail-next", "1000000"}));
    // The log already holds an earlier line: it is appended to, never rewritten.
    Write("provisioning.log", "{\"earlier\":true}\n");

    const auto run = RunKovctl(KOVCTL_PATH, FormatArgs({"--once"}), bus.Directory(), dir_.string());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Inter error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Total: 1  Success: 0  Failure: 1"), std::string::npos) << run.out;
    const auto log = JsonLines(ReadFile(log_));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], json({{"earlier", true}}));
    EXPECT_EQ(log[1]["result"], 0);
    EXPECT_EQ(log[1]["result_name"], "Failed");
    EXPECT_TRUE(log[1]["serial"].is_null());
    ExpectNoPin(run.out + run.err + ReadFile(log_));
}

TEST_F(KovctlFormatTest, UnreadableImageCountsAsAFailure) {
    // An empty image on a token below COS 13: the engine's ImageFileError, shown and
    // counted as a failure like the other failed results.
    Write("demo.iso", "");
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--cos", "0x12"});
    ASSERT_TRUE(bus.Ready());
    const auto run = RunKovctl(KOVCTL_PATH, FormatArgs({"--once", "--no-pki", "--cdrom"}),
                               bus.Directory(), dir_.string());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Total: 1  Success: 0  Failure: 1"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Not counted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The image file cannot be read"), std::string::npos) << run.out;
    const auto log = JsonLines(ReadFile(log_));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["result_name"], "ImageFileError");
    EXPECT_EQ(log[0]["operations"], json({"cdrom"}));
}

TEST_F(KovctlFormatTest, SettingsAndUsageErrorsExitTwoWithTheReason) {
    Write("bad-flag.ini", Ini("true", "maybe", "true"));
    Write("no-image.ini", [] {
        std::string ini = Ini("false", "false", "true");
        return ini.replace(ini.find("demo.iso"), 8, "missing.iso");
    }());
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // in standard error
    };
    const std::vector<Case> cases = {
        {{"--ini", (dir_ / "absent.ini").string()}, "absent.ini"},
        {{"--ini", (dir_ / "bad-flag.ini").string()}, "PKIFormat"},
        {{"--ini", (dir_ / "no-image.ini").string()}, "ISOName"},
        {{"--ini", (dir_ / "good.ini").string(), "--no-pki", "--no-cdrom"}, "nothing to do"},
        {{"--ini", (dir_ / "good.ini").string(), "--auto", "--once"}, "excludes"},
        {{"--ini", (dir_ / "good.ini").string(), "--count", "0"}, "--count"},
        {{"--ini", (dir_ / "good.ini").string(), "--log", (dir_ / "no/such/dir").string()},
         "log file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"format"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = RunKovctl(KOVCTL_PATH, args, "", dir_.string());
        EXPECT_EQ(run.exitCode, 2) << c.reason << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

TEST_F(KovctlFormatTest, InterruptWhileWaitingEndsWithASummary) {
    SimulatedBus bus(KOVSIM_PATH);
    ASSERT_TRUE(bus.Ready());
    KovctlProcess kovctl(KOVCTL_PATH, FormatArgs({"--auto", "--json"}), bus.Directory(),
                         dir_.string());
    ASSERT_TRUE(kovctl.WaitForOutput("\"waiting\"")) << kovctl.Out() << kovctl.Err();
    kovctl.Signal(SIGINT);
    ASSERT_EQ(kovctl.Wait(std::chrono::seconds(20)), 0) << kovctl.Out() << kovctl.Err();
    const auto summaries = Events(JsonLines(kovctl.Out()), "summary");
    ASSERT_EQ(summaries.size(), 1u) << kovctl.Out();
    EXPECT_EQ(summaries[0]["total"], 0);
    EXPECT_EQ(summaries[0]["interrupted"], true);
    EXPECT_FALSE(fs::exists(log_) && !ReadFile(log_).empty());
}

TEST_F(KovctlFormatTest, InterruptDuringAFormatLetsTheTokenFinish) {
    // Slow exchanges keep the token busy for a few seconds.
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--latency-ms", "15"});
    ASSERT_TRUE(bus.Ready());
    KovctlProcess kovctl(KOVCTL_PATH, FormatArgs({"--auto", "--json"}), bus.Directory(),
                         dir_.string());
    ASSERT_TRUE(kovctl.WaitForOutput("\"start\"")) << kovctl.Out() << kovctl.Err();
    kovctl.Signal(SIGINT);
    ASSERT_EQ(kovctl.Wait(), 0) << kovctl.Out() << kovctl.Err();
    const auto events = JsonLines(kovctl.Out());
    ASSERT_EQ(Events(events, "result").size(), 1u) << kovctl.Out();
    EXPECT_EQ(Events(events, "result")[0]["result_name"], "Success");
    const auto summaries = Events(events, "summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["success"], 1);
    EXPECT_EQ(summaries[0]["interrupted"], true);
    EXPECT_EQ(JsonLines(ReadFile(log_)).size(), 1u);
}

TEST_F(KovctlFormatTest, MissingEngineExitsThree) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    // kovctl alone in a folder: no engine beside it, none in the library search path.
    const fs::path lone = dir_ / "lone" / "kovctl";
    fs::create_directories(lone.parent_path());
    fs::copy_file(KOVCTL_PATH, lone);
    for (const std::vector<std::string>& args :
         {FormatArgs({"--once"}), std::vector<std::string>{"info"},
          std::vector<std::string>{"apdu", "0084000008"}}) {
        const auto run = RunKovctl(lone.string(), args, bus.Directory(), dir_.string());
        EXPECT_EQ(run.exitCode, 3) << args[0] << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find("kovinit_SCSI"), std::string::npos) << run.err;
    }
}

// What a clumsy or hostile operator can hand kovctl: each case ends within a few seconds
// with its exit code and a reason, never a hang, a crash or made-up output.
TEST_F(KovctlFormatTest, HostileInputEndsWithAClearFailure) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    // FIFOs without a writer or reader: opening them the ordinary way blocks for ever.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo.ini").c_str(), 0600), 0);
    std::string fifoImage = Ini("false", "false", "true");
    fifoImage.replace(fifoImage.find("demo.iso"), 8, "fifo");
    Write("fifo-image.ini", fifoImage);
    const auto without = [](std::string ini, const std::string& key) {
        const std::size_t at = ini.find(key + "=");
        return ini.erase(at, ini.find('\n', at) + 1 - at);
    };
    Write("no-sopin.ini", without(Ini("false", "true", "false"), "SOPIN"));
    Write("no-userpin.ini", without(Ini("false", "true", "false"), "UserPIN"));
    Write("no-name.ini", without(Ini("false", "true", "false"), "TokenName"));
    // A copy of kovctl beside an engine whose table has empty slots.
    const fs::path beside = dir_ / "null-table" / "kovctl";
    fs::create_directories(beside.parent_path());
    fs::copy_file(KOVCTL_PATH, beside);
    fs::copy_file(NULL_TABLE_ENGINE_PATH, beside.parent_path() / "kovinit_SCSI.so");
    // SM_MAC adds 4 bytes: a 251-byte command no longer fits the one-byte secured length.
    const std::string tooLong = "80E00000FB" + std::string(251 * 2, 'A');

    const auto ini = [&](const char* name) { return (dir_ / name).string(); };
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        int exitCode;
        std::string reason;  // in standard output or error
    };
    const Case cases[] = {
        {"image is a FIFO (check-config)",
         KOVCTL_PATH,
         {"check-config", "--ini", ini("fifo-image.ini")},
         1,
         "not a regular file"},
        {"image is a FIFO (format)",
         KOVCTL_PATH,
         {"format", "--once", "--ini", ini("fifo-image.ini")},
         2,
         "not a regular file"},
        {"settings file is a FIFO",
         KOVCTL_PATH,
         {"check-config", "--ini", ini("fifo.ini")},
         2,
         "not a regular file"},
        {"log is a FIFO",
         KOVCTL_PATH,
         {"format", "--once", "--ini", ini("good.ini"), "--log", ini("fifo")},
         2,
         "not a regular file"},
        {"SOPIN missing",
         KOVCTL_PATH,
         {"check-config", "--ini", ini("no-sopin.ini")},
         1,
         "key \"SOPIN\": missing key"},
        {"UserPIN missing",
         KOVCTL_PATH,
         {"format", "--once", "--ini", ini("no-userpin.ini")},
         2,
         "key \"UserPIN\": missing key"},
        {"TokenName missing",
         KOVCTL_PATH,
         {"check-config", "--ini", ini("no-name.ini")},
         1,
         "key \"TokenName\": missing key"},
        {"engine table with empty slots", beside.string(), {"apdu", "0084000008"}, 3, "unusable"},
        {"command that cannot be built",
         KOVCTL_PATH,
         {"apdu", "--mac", "--key", "0011223344556677", tooLong},
         1,
         "0000 (the challenge step or the command building failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KovctlProcess run(c.program, c.args, bus.Directory(), dir_.string());
        ASSERT_TRUE(run.Started());
        EXPECT_EQ(run.Wait(std::chrono::seconds(10)), c.exitCode) << run.Out() << run.Err();
        EXPECT_NE((run.Out() + run.Err()).find(c.reason), std::string::npos)
            << run.Out() << run.Err();
    }
    // No made-up response data: the failed command's line is the status word alone.
    KovctlProcess apdu(KOVCTL_PATH, {"apdu", "--mac", "--key", "0011223344556677", tooLong},
                       bus.Directory(), dir_.string());
    EXPECT_EQ(apdu.Wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(apdu.Out(), "0000 (the challenge step or the command building failed)\n");
}

TEST_F(KovctlFormatTest, ListApduAndWatchSeeTheTokens) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    const std::string path = bus.Dump(1)["device_path"];

    const auto list = RunKovctl(KOVCTL_PATH, {"list"}, bus.Directory(), dir_.string());
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "KX 0004 VSCR 1\t" + path + "\n");

    // GET CHALLENGE answers eight bytes and 9000; a malformed command is refused unsent;
    // a command the token refuses stops the run with exit 1.
    const auto challenge =
        RunKovctl(KOVCTL_PATH, {"apdu", "0084000008"}, bus.Directory(), dir_.string());
    EXPECT_EQ(challenge.exitCode, 0) << challenge.out << challenge.err;
    EXPECT_EQ(challenge.out.size(), 16u + 1u + 4u + 1u) << challenge.out;
    EXPECT_TRUE(challenge.out.ends_with(" 9000\n")) << challenge.out;
    EXPECT_EQ(RunKovctl(KOVCTL_PATH, {"apdu", "00A4"}, bus.Directory(), dir_.string()).exitCode, 2);
    const auto refused = RunKovctl(KOVCTL_PATH, {"apdu", "00A4000002ABCD", "0084000008"},
                                   bus.Directory(), dir_.string());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1) << refused.out;

    KovctlProcess watch(KOVCTL_PATH, {"watch", "--json"}, bus.Directory(), dir_.string());
    ASSERT_TRUE(watch.WaitForOutput("\"present\"")) << watch.Out() << watch.Err();
    const auto second = bus.Plug();
    ASSERT_TRUE(second);
    ASSERT_TRUE(watch.WaitForOutput("\"arrival\"")) << watch.Out();
    ASSERT_TRUE(bus.Unplug(1));
    // The bus folder's name has capitals: the removal (lower-cased) still finds the token.
    ASSERT_TRUE(watch.WaitForOutput("\"removal\"")) << watch.Out() << watch.Err();
    watch.Signal(SIGINT);
    ASSERT_EQ(watch.Wait(std::chrono::seconds(20)), 0) << watch.Out() << watch.Err();
    const auto events = JsonLines(watch.Out());
    ASSERT_EQ(events.size(), 3u) << watch.Out();
    EXPECT_EQ(events[0], json({{"event", "present"}, {"token", "KX 0004 VSCR 1"}, {"path", path}}));
    EXPECT_EQ(events[1]["event"], "arrival");
    EXPECT_EQ(events[1]["token"], "KX 0004 VSCR 2");
    EXPECT_EQ(events[1]["path"], bus.Dump(*second)["device_path"]);
    EXPECT_EQ(events[2], json({{"event", "removal"}, {"token", "KX 0004 VSCR 1"}, {"path", path}}));
}

}  // namespace
