// kovctl station run as a program against simulated buses, with the real engine library
// beside it: tokens attached at once provisioned concurrently and each once, a token pulled
// in the middle of its format, two station processes sharing one bus, a token put back
// after its success, and what the command refuses.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/token_identity.h"
#include "kovctl_process.h"
#include "kovctl_test_fixture.h"
#include "support/sha256_hex.h"
#include "support/simulated_bus.h"
#include "support/token_dump.h"

namespace {

namespace fs = std::filesystem;
using kov::testing::DumpSerial;
using kov::testing::Events;
using kov::testing::JsonLines;
using kov::testing::KovctlProcess;
using kov::testing::ReadFile;
using kov::testing::RunKovctl;
using kov::testing::SerialInInformationFile;
using kov::testing::Sha256Hex;
using kov::testing::SimulatedBus;
using kov::testing::UpperCase;
using nlohmann::json;

// Polls (20 ms) until condition holds; false after 60 s.
bool Eventually(const std::function<bool()>& condition) {
    // Checks the condition before each sleep, so a condition already true returns at once; it
    // returns false only when the condition is still false after the 60 s deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class KovctlStationTest : public kov::testing::KovctlTest {
  protected:
    // Builds the station command line: the settings come from good.ini in the test's folder, and
    // the log goes to the given path or to log_ when none is given; the extra arguments follow, so
    // each test adds only its own flags.
    std::vector<std::string> StationArgs(std::vector<std::string> extra,
                                         const fs::path& log = {}) const {
        std::vector<std::string> args = {"station", "--ini", (dir_ / "good.ini").string(), "--log",
                                         (log.empty() ? log_ : log).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Reads the whole log again on each call, so polling loops see lines written since the last
    // read; a missing file reads as empty and gives no lines.
    std::vector<json> LogLines(const fs::path& log = {}) const {
        return JsonLines(ReadFile(log.empty() ? log_ : log));
    }
    // The states one slot went through, from the JSON events.
    static std::vector<std::string> StatesOf(const std::vector<json>& events, int slot) {
        std::vector<std::string> states;
        for (const json& event : Events(events, "slot")) {
            if (event["slot"] == slot) {
                states.push_back(event["state"]);
            }
        }
        return states;
    }
};

TEST_F(KovctlStationTest, FourTokensAttachedAtOnceAreProvisionedTogetherEachOnce) {
    // Four tokens are present on the bus before kovctl starts, so the station finds all of them
    // attached at once; --count 4 makes it end after four results.
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "4", "--cos", "0x13", "--latency-ms", "2"});
    ASSERT_TRUE(bus.Ready());
    const auto run = RunKovctl(KOVCTL_PATH, StationArgs({"--count", "4", "--json"}),
                               bus.Directory(), dir_.string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto events = JsonLines(run.out);

    // Concurrently: every token was being formatted before the first result came.
    size_t formatting = 0;
    // Starts past the last index, so with no result event every formatting event counts; once a
    // result is seen, min keeps its index and later formatting events fall outside the window.
    size_t firstResult = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].value("event", "") == "result") {
            firstResult = std::min(firstResult, i);
        } else if (events[i].value("event", "") == "slot" && events[i]["state"] == "formatting" &&
                   i < firstResult) {
            ++formatting;
        }
    }
    // Each slot reports the formatting state once (its progress comes as separate events), so
    // exactly four means all four tokens had started before the first one finished.
    EXPECT_EQ(formatting, 4u) << run.out;

    // Four log lines, four successes, four distinct serials: each token's own.
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 4u);
    std::set<std::string> logged;
    for (const json& line : log) {
        EXPECT_EQ(line["result_name"], "Success") << line;
        EXPECT_EQ(line["cos_version"], "1.3") << line;
        // good.ini asks for PKI and the image, so both operations are listed for every token.
        EXPECT_EQ(line["operations"], json({"pki", "cdrom"}));
        logged.insert(line["serial"].get<std::string>());
    }
    std::set<std::string> onTokens;
    // Both sides are upper-cased so the comparison does not depend on how each side writes its hex
    // digits.
    const std::string imageSha = UpperCase(Sha256Hex(ReadFile(dir_ / "demo.iso")));
    for (uint32_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        // Token ids on the simulated bus run from 1 to the --tokens count.
        const json dump = bus.Dump(id);
        // Its files (the information file carries its serial) and its image.
        EXPECT_EQ(SerialInInformationFile(dump), DumpSerial(dump));
        EXPECT_EQ(UpperCase(dump["image"]["sha256"].get<std::string>()), imageSha);
        EXPECT_EQ(dump["stats"]["mac_failures"], 0);
        EXPECT_FALSE(dump["pins"].empty());
        onTokens.insert(DumpSerial(dump));
    }
    // The set of serials logged must equal the set read back from the tokens, so no token was
    // logged under another token's serial.
    EXPECT_EQ(logged, onTokens);
    const auto results = Events(events, "result");
    ASSERT_EQ(results.size(), 4u);
    std::set<std::string> ids;
    for (const json& result : results) {
        ids.insert(result["id"].get<std::string>());
    }
    // Four distinct result ids means no token produced two results.
    EXPECT_EQ(ids.size(), 4u);
    const auto summary = Events(events, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["total"], 4);
    EXPECT_EQ(summary[0]["success"], 4);
    // The PINs from good.ini must not appear in stdout, stderr or the log.
    ExpectNoPin(run.out + run.err + ReadFile(log_));
}

// A station's claims end with it; what keeps a station started later from provisioning the
// same still-attached tokens again is the records both share on this machine.
TEST_F(KovctlStationTest, AStationStartedAfterAnotherHasEndedLeavesItsTokensAlone) {
    // Both stations share the records under XDG_DATA_HOME, which SetUp points at this test's
    // folder.
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "2", "--cos", "0x13"});
    ASSERT_TRUE(bus.Ready());
    const auto first = RunKovctl(KOVCTL_PATH, StationArgs({"--count", "2", "--json"}),
                                 bus.Directory(), dir_.string());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(LogLines().size(), 2u);

    // Without --count this station keeps watching until it is signalled, so the test stops it
    // itself once both tokens have been skipped.
    KovctlProcess second(KOVCTL_PATH, StationArgs({"--json"}), bus.Directory(), dir_.string());
    ASSERT_TRUE(second.Started());
    // Parses the whole output on each call; adding the bool counts one for each slot event in the
    // already_provisioned state.
    const auto skipped = [&] {
        size_t n = 0;
        for (const json& event : Events(JsonLines(second.Out()), "slot")) {
            n += event["state"] == "already_provisioned";
        }
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return skipped() == 2; })) << second.Out() << second.Err();
    second.Signal(SIGINT);
    // A stop by SIGINT counts as a normal end, so the exit code is 0.
    ASSERT_EQ(second.Wait(), 0) << second.Out() << second.Err();
    for (const json& event : Events(JsonLines(second.Out()), "slot")) {
        EXPECT_NE(event["state"], "formatting") << event;
    }
    // The log still holds only the first station's two lines.
    EXPECT_EQ(LogLines().size(), 2u) << "nothing formatted twice";
}

TEST_F(KovctlStationTest, ATokenPulledInItsFormatFailsAloneWhileThreeSucceed) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "3", "--cos", "0x13", "--latency-ms", "2"});
    ASSERT_TRUE(bus.Ready());
    // The fourth leaves the bus in the middle of its PKI initialisation.
    const auto pulled = bus.Plug({"--cos", "0x13", "--latency-ms", "2", "--unplug-after", "80"});
    ASSERT_TRUE(pulled.has_value());
    // `kovsim list`: id, device path and serial, separated by tabs.
    std::string pulledPath;
    for (const std::string& line : bus.List()) {
        // A list line has the form id, tab, path, tab, serial; the text between the first and last
        // tab is the path. For "4\t/BUS/T4\tX", first is 1 and last is 9, so substr(2, 7) gives
        // "/BUS/T4", lowered to "/bus/t4".
        const size_t first = line.find('\t');
        const size_t last = line.rfind('\t');
        if (line.substr(0, first) == std::to_string(*pulled)) {
            pulledPath = kov::devices::LowerAscii(line.substr(first + 1, last - first - 1));
        }
    }
    ASSERT_FALSE(pulledPath.empty());

    const auto run = RunKovctl(KOVCTL_PATH, StationArgs({"--count", "4", "--json"}),
                               bus.Directory(), dir_.string());
    // One failed token makes the whole run end with exit code 1, not 0.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto events = JsonLines(run.out);
    const auto summary = Events(events, "summary");
    ASSERT_EQ(summary.size(), 1u) << run.out;
    EXPECT_EQ(summary[0]["total"], 4);
    EXPECT_EQ(summary[0]["success"], 3);
    EXPECT_EQ(summary[0]["failure"], 1);
    int failures = 0;
    for (const json& result : Events(events, "result")) {
        if (result["result_name"] != "Success") {
            ++failures;
            // A result's id is the device path, so every failure must belong to the pulled token.
            EXPECT_EQ(result["id"], pulledPath) << "only the token pulled failed";
        }
    }
    EXPECT_EQ(failures, 1);
    // The failure is logged as well, so the log holds four lines.
    EXPECT_EQ(LogLines().size(), 4u);
}

TEST_F(KovctlStationTest, TwoStationProcessesOnOneBusProvisionEachTokenOnce) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "6", "--cos", "0x13", "--latency-ms", "2"});
    ASSERT_TRUE(bus.Ready());
    // Each station has its own log and its own output folder, so their files stay apart while both
    // use the same bus and the same records.
    const fs::path logA = dir_ / "a.log";
    const fs::path logB = dir_ / "b.log";
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    KovctlProcess a(KOVCTL_PATH, StationArgs({"--json"}, logA), bus.Directory(),
                    (dir_ / "a").string());
    KovctlProcess b(KOVCTL_PATH, StationArgs({"--json"}, logB), bus.Directory(),
                    (dir_ / "b").string());
    ASSERT_TRUE(a.Started() && b.Started());
    // Each token ends provisioned by one station and left alone by the other: claimed
    // there, or skipped as already provisioned when the shared records told it first.
    const auto claimed = [](const std::string& out) {
        int n = 0;
        for (const json& event : Events(JsonLines(out), "slot")) {
            n += event["state"] == "claimed" || event["state"] == "already_provisioned";
        }
        return n;
    };
    // The wait needs both conditions: six logged successes, and six tokens claimed or skipped in
    // total across both stations.
    ASSERT_TRUE(Eventually([&] {
        return LogLines(logA).size() + LogLines(logB).size() >= 6 &&
               claimed(a.Out()) + claimed(b.Out()) >= 6;
    })) << a.Out()
        << a.Err() << b.Out() << b.Err();
    a.Signal(SIGINT);
    b.Signal(SIGINT);
    EXPECT_EQ(a.Wait(), 0) << a.Out() << a.Err();
    EXPECT_EQ(b.Wait(), 0) << b.Out() << b.Err();

    // A multiset keeps duplicates, so a serial logged by both stations would make it differ from
    // the six distinct serials read from the tokens.
    std::multiset<std::string> serials;
    for (const fs::path& log : {logA, logB}) {
        for (const json& line : LogLines(log)) {
            EXPECT_EQ(line["result_name"], "Success") << line;
            serials.insert(line["serial"].get<std::string>());
        }
    }
    std::multiset<std::string> expected;
    for (uint32_t id = 1; id <= 6; ++id) {
        expected.insert(DumpSerial(bus.Dump(id)));
    }
    EXPECT_EQ(serials, expected) << "six serials, none twice";
    // Exactly six, not just at least six: no token was both claimed by one station and skipped by
    // the other.
    EXPECT_EQ(claimed(a.Out()) + claimed(b.Out()), 6);
}

TEST_F(KovctlStationTest, ATokenPutBackAfterItsSuccessIsLeftAloneUnlessTheSettingsSaySo) {
    // Runs the same scenario once with the skip setting and once with the again setting.
    for (const bool reformat : {false, true}) {
        SCOPED_TRACE(reformat);
        // The log is removed so the second pass counts only its own lines.
        fs::remove(log_);
        // The settings ask for PKI only; the [Records] value decides what happens to a token that
        // is already recorded as provisioned.
        Write("good.ini", Ini("false", "true", "false") + "[Records]\nAlreadyProvisioned=" +
                              (reformat ? "again" : "skip") + "\n");
        // The bus keeps its tokens' contents across a restart: stopping it takes the token
        // out, starting it again puts the same token back.
        const std::string state = (dir_ / ("bus" + std::to_string(reformat) + ".state")).string();
        SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--state", state});
        ASSERT_TRUE(bus.Ready());
        // Without --count the station keeps running across the bus restart.
        KovctlProcess kovctl(KOVCTL_PATH, StationArgs({"--json"}), bus.Directory(), dir_.string());
        ASSERT_TRUE(kovctl.WaitForOutput("\"event\":\"result\"")) << kovctl.Out() << kovctl.Err();
        // The log's first line holds the token's serial from its first success.
        const std::string serial = LogLines().at(0)["serial"];
        // Stopping the bus takes the token out; the station must report removed before the bus
        // starts again.
        ASSERT_GE(bus.Stop(), 0);
        ASSERT_TRUE(kovctl.WaitForOutput("\"state\":\"removed\"")) << kovctl.Out();
        // Starting the bus with the same state file brings back the same token, which the station
        // sees as a new attachment, slot 2.
        ASSERT_TRUE(bus.Start({"--state", state}));
        // Used only in the failure message, to name the state that was awaited.
        const std::string second =
            reformat ? "\"slot\":2,\"state\":\"succeeded\"" : "\"state\":\"already_provisioned\"";
        // Waits for slot 2 to reach the state the setting asks for: succeeded when formatting
        // again, already_provisioned when skipping.
        ASSERT_TRUE(Eventually([&] {
            for (const json& event : Events(JsonLines(kovctl.Out()), "slot")) {
                if (event["slot"] == 2 &&
                    event["state"] == (reformat ? "succeeded" : "already_provisioned")) {
                    return true;
                }
            }
            return false;
        })) << second
            << "\n"
            << kovctl.Out() << kovctl.Err();
        kovctl.Signal(SIGINT);
        ASSERT_EQ(kovctl.Wait(), 0) << kovctl.Out() << kovctl.Err();

        const auto events = JsonLines(kovctl.Out());
        // Only slot 2 is checked, since slot 1 was the token's first attachment.
        const auto states = StatesOf(events, 2);
        const auto log = LogLines();
        if (reformat) {
            EXPECT_NE(std::find(states.begin(), states.end(), "formatting"), states.end());
            ASSERT_EQ(log.size(), 2u);
            // The second log line is for the same token, so it has the same serial as the first
            // line.
            EXPECT_EQ(log[1]["serial"], serial);
            // Its result says it was provisioned before.
            EXPECT_TRUE(Events(events, "result").at(1).contains("previously"));
        } else {
            // When skipping, slot 2 never reaches formatting: it goes straight from settling to
            // already_provisioned.
            EXPECT_EQ(states,
                      (std::vector<std::string>{"attached", "settling", "already_provisioned"}));
            EXPECT_EQ(log.size(), 1u) << "not formatted again";
            for (const json& event : Events(events, "slot")) {
                if (event["state"] == "already_provisioned") {
                    EXPECT_EQ(event["serial"], serial);
                    // The records knew it too: the station's own record of its success.
                    EXPECT_EQ(
                        event["previously"].get<std::string>().rfind("already provisioned on ", 0),
                        0u)
                        << event;
                }
            }
            EXPECT_EQ(Events(events, "summary").at(0)["skipped"], 1);
        }
    }
}

TEST_F(KovctlStationTest, WhatCannotRunEndsAtOnceWithItsExitCode) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    // A copy of kovctl in its own folder has no engine library beside it, which is the first case.
    const fs::path lone = dir_ / "lone" / "kovctl";
    fs::create_directories(lone.parent_path());
    fs::copy_file(KOVCTL_PATH, lone);
    // "1" is not one of the recognised values for AlreadyProvisioned.
    Write("bad-records.ini", Ini("false", "true", "false") + "[Records]\nAlreadyProvisioned=1\n");
    // All three operations are off, so the station has nothing to do.
    Write("nothing.ini", Ini("false", "false", "false"));
    const auto ini = [&](const char* name) { return (dir_ / name).string(); };
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        int exitCode;
        std::string reason;
    };
    // Each case gives the expected exit code, 3 for the missing engine and 2 for bad arguments or
    // settings, and a text that must appear in the output: the name of the rejected option or
    // setting.
    const Case cases[] = {
        {"no engine beside it", lone.string(), StationArgs({}), 3, "kovinit_SCSI"},
        {"no jobs", KOVCTL_PATH, StationArgs({"--jobs", "0"}), 2, "--jobs"},
        {"more jobs than a hub has ports", KOVCTL_PATH, StationArgs({"--jobs", "17"}), 2, "--jobs"},
        {"a [Records] value it does not know",
         KOVCTL_PATH,
         {"station", "--ini", ini("bad-records.ini")},
         2,
         "AlreadyProvisioned"},
        {"an already-provisioned choice it does not know", KOVCTL_PATH,
         StationArgs({"--already-provisioned", "maybe"}), 2, "--already-provisioned"},
        {"neither operation",
         KOVCTL_PATH,
         {"station", "--ini", ini("nothing.ini")},
         2,
         "nothing to do"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share the one bus, so the check after the loop covers every case at once.
        const auto run = RunKovctl(c.program, c.args, bus.Directory(), dir_.string());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.reason), std::string::npos) << run.out << run.err;
    }
    // Zero exchanges on the only token shows that every refusal happened before kovctl talked to
    // the bus.
    EXPECT_EQ(bus.Dump(1)["stats"]["exchanges"], 0) << "no token was touched";
}

}  // namespace
