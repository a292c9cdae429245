// The station table of the engine library, loaded with dlopen as the front ends load it,
// against kovsim tokens: formats of distinct tokens from several threads, a token pulled in
// the middle, busy and claimed answers, two stations and two station processes sharing a
// bus, and the same commands on the wire as the nine-slot table's FormatToken. Runs threads:
// built again under ThreadSanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovinit.h"
#include "kovstation.h"
#include "support/child_process.h"
#include "support/engine_library_environment.h"
#include "support/image_file.h"
#include "support/sha256_hex.h"
#include "support/simulated_bus.h"

namespace {

using kov::testing::EngineLibraryEnvironment;
using kov::testing::SimulatedBus;
using nlohmann::json;

// The kovsim id in a token's device path (".../tok<id>#cdrom&...").
uint32_t SimId(const std::string& tokenId) {
    // The last "/tok" in the path is used, and std::stoul reads only the digits after it, so
    // ".../tok12#cdrom&..." gives 12. A path without "/tok" gives 0, and std::stoul throws when no
    // digit follows.
    const size_t at = tokenId.rfind("/tok");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(tokenId.substr(at + 4)));
}

// Every progress report of one format, on its thread.
struct Progress {
    // One report as the engine sent it: which phase, how far it got and the total it is heading
    // for.
    struct Step {
        uint32_t phase;
        uint64_t done;
        uint64_t total;
    };
    // Matches the progress callback that FormatStationToken takes; the context is the Progress
    // handed to Format. steps has no lock, so a Progress may only be given to one format at a
    // time.
    static void Record(void* context, uint32_t phase, uint64_t done, uint64_t total) {
        static_cast<Progress*>(context)->steps.push_back({phase, done, total});
    }
    std::vector<Step> steps;
    // Atomic because a test thread polls it while the format's thread sets it.
    std::atomic<bool> started{false};
};

// The callback Format passes whenever it gets a Progress. It records the report before setting
// started, so a thread that sees started knows the format has sent its first report.
void RecordAndSignal(void* context, uint32_t phase, uint64_t done, uint64_t total) {
    Progress::Record(context, phase, done, total);
    static_cast<Progress*>(context)->started = true;
}

// The phases came in order, each from 0 up to its total without going back.
void ExpectClimbs(const Progress& progress, std::vector<uint32_t> phases) {
    // Each run of one phase is entered once. A phase that comes back after another phase appears
    // twice and fails the final comparison.
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < progress.steps.size(); ++i) {
        const Progress::Step& step = progress.steps[i];
        // A new run starts, and its first report must be at 0.
        if (seen.empty() || seen.back() != step.phase) {
            seen.push_back(step.phase);
            EXPECT_EQ(step.done, 0u) << "phase " << step.phase << " starts at 0";
        } else {
            // Within a run, done never goes down and total never changes:
            // (PKI,0,5),(PKI,3,5),(PKI,5,5) passes, and (PKI,3,5),(PKI,2,5) fails.
            EXPECT_GE(step.done, progress.steps[i - 1].done);
            EXPECT_EQ(step.total, progress.steps[i - 1].total);
        }
        // A report ends its run when it is the last report or the next one has another phase. That
        // report must have reached its total.
        const bool last =
            i + 1 == progress.steps.size() || progress.steps[i + 1].phase != step.phase;
        if (last) {
            EXPECT_EQ(step.done, step.total) << "phase " << step.phase << " ends at its total";
        }
    }
    // The order of the phases, each named once.
    EXPECT_EQ(seen, phases);
}

// Each test gets its own files and the stations it opened through Open. The library table and the
// bus come from the global environment and are shared by every test.
class StationTable : public ::testing::Test {
  protected:
    const KovStationFunctionList& t = EngineLibraryEnvironment::Station();
    SimulatedBus& bus = *EngineLibraryEnvironment::Bus();
    // Keyed on the process id, so test processes running at the same time use separate
    // directories.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kov_station_" + std::to_string(getpid()));
    // TearDown closes every entry and expects OK. A test that closes a station itself must clear
    // this list, as TheStationSendsWhatFormatTokenSends does.
    std::vector<KovStation*> stations;

    // A 300000-byte image and a 128-byte signature. The image's returned content is kept in image,
    // and tests compare it with the size and SHA-256 of what a token holds.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        image = kov::testing::WriteImageFile(dir / "image.iso", 300000);
        kov::testing::WriteImageFile(dir / "image.sig", 128);
    }
    // Stations are closed before the tokens are unplugged, and the files are removed last.
    void TearDown() override {
        for (KovStation* station : stations) {
            EXPECT_EQ(t.CloseStation(station), KOV_STATION_OK);
        }
        bus.UnplugAll();
        std::filesystem::remove_all(dir);
    }

    // The station is recorded even when opening fails, so TearDown sees every attempt.
    KovStation* Open() {
        KovStation* station = nullptr;
        EXPECT_EQ(t.OpenStation(&station), KOV_STATION_OK);
        stations.push_back(station);
        return station;
    }
    // Waits for arrivals until count tokens have arrived; their ids in arrival order.
    std::vector<std::string> Arrivals(KovStation* station, size_t count) {
        // Events other than arrivals, such as removals, are used up and skipped. Each wait lasts
        // at most 10 s, and a failed wait ends the loop early, so callers check the size of the
        // result.
        std::vector<std::string> ids;
        while (ids.size() < count) {
            KovStationEvent event{};
            event.size = sizeof(event);
            const int code = t.WaitStationEvent(station, 10000, &event);
            EXPECT_EQ(code, KOV_STATION_OK);
            if (code != KOV_STATION_OK) {
                break;
            }
            if (event.kind == TOKEN_EVENT_ARRIVAL) {
                EXPECT_EQ(event.token.busType, 7u);
                ids.push_back(event.token.id);
            }
        }
        return ids;
    }
    // Plugs count tokens with the options, opens a station and returns it with their ids.
    std::vector<std::string> PlugAndSee(KovStation* station, size_t count,
                                        const std::vector<std::string>& options = {}) {
        // Every plug must succeed. The ids come back in the order the given station reported them,
        // and that station must already be open.
        for (size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(bus.Plug(options).has_value());
        }
        return Arrivals(station, count);
    }
    FormatParams Params(bool image, bool pki) {
        // Value-initialised, so every field not set here is zero. The paths point at the files
        // SetUp wrote and must fit the fixed arrays strcpy copies into.
        FormatParams params{};
        std::strcpy(params.isoPath, (dir / "image.iso").c_str());
        std::strcpy(params.sigPath, (dir / "image.sig").c_str());
        params.updateCdrom = image ? 1 : 0;
        params.pkiInitialize = pki ? 1 : 0;
        return params;
    }
    // FormatStationToken's code and FormatResult (-1 when none was written).
    std::pair<int, int> Format(KovStation* station, const std::string& id,
                               const FormatParams& params, Progress* progress = nullptr) {
        // Starts at -1, so a call that writes no result shows as -1.
        int result = -1;
        // The callback is passed only together with a Progress, which becomes its context.
        const int code = t.FormatStationToken(station, id.c_str(), &params,
                                              progress != nullptr ? RecordAndSignal : nullptr,
                                              progress, &result);
        return {code, result};
    }

    std::string image;
};

// True when any entry of the dump's "files" array has the given fid.
bool HasFile(const json& dump, const std::string& fid) {
    return std::any_of(dump["files"].begin(), dump["files"].end(),
                       [&](const json& file) { return file["fid"] == fid; });
}

// One std::async thread per token. i is captured by value, and every other name by reference.
TEST_F(StationTable, FourTokensFormattedFromFourThreadsEachGetTheirFilesAndImage) {
    KovStation* station = Open();
    const auto ids = PlugAndSee(station, 4, {"--cos", "0x13"});
    ASSERT_EQ(ids.size(), 4u);
    // Sized before any thread starts, so each thread writes only its own Progress, and that
    // Progress never moves.
    std::vector<Progress> progress(4);
    std::vector<std::future<std::pair<int, int>>> formats;
    for (size_t i = 0; i < ids.size(); ++i) {
        formats.push_back(std::async(std::launch::async, [&, i] {
            return Format(station, ids[i], Params(true, true), &progress[i]);
        }));
    }
    std::set<std::string> serials;
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // get waits for that token's thread, in plugging order.
        EXPECT_EQ(formats[i].get(), std::make_pair(KOV_STATION_OK, int{Success}));
        const json dump = bus.Dump(SimId(ids[i]));
        EXPECT_EQ(dump["image"]["size"], image.size());
        EXPECT_EQ(dump["image"]["sha256"], kov::testing::Sha256Hex(image));
        for (const char* fid : {"3F00", "2001", "A001", "A002", "A003"}) {
            EXPECT_TRUE(HasFile(dump, fid)) << fid;
        }
        EXPECT_EQ(dump["customer_number"], "00000000");
        EXPECT_EQ(dump["stats"]["mac_failures"], 0);
        serials.insert(dump["serial"].get<std::string>());
        ExpectClimbs(progress[i], {KOV_PHASE_RESET, KOV_PHASE_IMAGE, KOV_PHASE_PKI});
    }
    // Four different serials show that no token was given another token's state.
    EXPECT_EQ(serials.size(), 4u);
}

TEST_F(StationTable, ATokenPulledMidFormatFailsAloneWhileTheOthersSucceed) {
    KovStation* station = Open();
    // The fourth token is plugged on its own, so it ends up at index 3.
    auto ids = PlugAndSee(station, 3);
    // Gone somewhere inside the PKI script.
    const auto pulled = PlugAndSee(station, 1, {"--unplug-after", "40"});
    ASSERT_EQ(pulled.size(), 1u);
    ids.push_back(pulled[0]);
    std::vector<std::future<std::pair<int, int>>> formats;
    for (const std::string& id : ids) {
        formats.push_back(std::async(std::launch::async,
                                     [&, id] { return Format(station, id, Params(false, true)); }));
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(formats[i].get(), std::make_pair(KOV_STATION_OK, int{Success})) << ids[i];
    }
    // The station call itself succeeds, and the pull shows only in the FormatResult.
    const auto [code, result] = formats[3].get();
    EXPECT_EQ(code, KOV_STATION_OK);
    EXPECT_TRUE(result == Failed || result == PkiInitFailed) << result;
    // The station saw it leave.
    KovStationEvent event{};
    event.size = sizeof(event);
    ASSERT_EQ(t.WaitStationEvent(station, 10000, &event), KOV_STATION_OK);
    EXPECT_EQ(event.kind, uint32_t{TOKEN_EVENT_REMOVAL});
    EXPECT_EQ(std::string(event.token.id), pulled[0]);
}

// While one thread formats a token (slowly: each exchange takes 30 ms), everyone else who
// wants it is answered without waiting for the format: a second format on the same station
// is busy, another station finds it claimed, and an information read gives up after its
// one-second wait.
TEST_F(StationTable, ATokenBeingFormattedIsBusyOrClaimedForEveryoneElse) {
    KovStation* first = Open();
    KovStation* second = Open();
    // Plugged once and seen by both stations before the format starts.
    const auto ids = PlugAndSee(first, 1, {"--latency-ms", "30"});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(Arrivals(second, 1), ids);
    Progress progress;
    std::atomic<bool> done{false};
    auto format = std::async(std::launch::async, [&] {
        const auto outcome = Format(first, ids[0], Params(false, true), &progress);
        done = true;
        return outcome;
    });
    // Spin until the first report, so the token is being formatted before the competing calls are
    // made.
    while (!progress.started) {
        std::this_thread::yield();
    }
    // With 30 ms per exchange the format outlasts these three calls, and the check on done below
    // confirms it.
    EXPECT_EQ(Format(first, ids[0], Params(false, true)).first, KOV_STATION_BUSY);
    EXPECT_EQ(Format(second, ids[0], Params(false, true)).first, KOV_STATION_CLAIMED);
    KovTokenInformation info{};
    info.size = sizeof(info);
    EXPECT_EQ(t.ReadTokenInformation(ids[0].c_str(), &info), KOV_STATION_BUSY);
    EXPECT_FALSE(done) << "every answer came while the format still ran";
    EXPECT_EQ(format.get(), std::make_pair(KOV_STATION_OK, int{Success}));
    // Once the format is over, the same read succeeds.
    EXPECT_EQ(t.ReadTokenInformation(ids[0].c_str(), &info), KOV_STATION_OK);
}

TEST_F(StationTable, TwoStationsFormatEveryTokenExactlyOnce) {
    KovStation* a = Open();
    KovStation* b = Open();
    const auto ids = PlugAndSee(a, 6);
    ASSERT_EQ(ids.size(), 6u);
    ASSERT_EQ(Arrivals(b, 6).size(), 6u);
    std::vector<std::future<std::pair<int, int>>> formats;
    // Twelve formats at once: each id once from each station.
    for (KovStation* station : {a, b}) {
        for (const std::string& id : ids) {
            formats.push_back(std::async(std::launch::async, [&, station, id] {
                return Format(station, id, Params(false, true));
            }));
        }
    }
    // Push order puts station a's call for ids[i] at i and b's at i plus six.
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto byA = formats[i].get();
        const auto byB = formats[i + ids.size()].get();
        SCOPED_TRACE(ids[i] + ": " + std::to_string(byA.first) + " " + std::to_string(byB.first));
        // Either station may win a token. These checks ask for one OK and one CLAIMED between the
        // two calls, and a Success result from the winner.
        EXPECT_EQ(std::min(byA.first, byB.first), KOV_STATION_OK);
        EXPECT_EQ(std::max(byA.first, byB.first), KOV_STATION_CLAIMED);
        EXPECT_EQ(std::max(byA.second, byB.second), int{Success});
    }
}

TEST_F(StationTable, TwoStationProcessesFormatEveryTokenExactlyOnce) {
    // All six tokens are on the bus before either client opens its station, so each client's six
    // arrivals are these tokens.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(bus.Plug().has_value());
    }
    std::vector<std::unique_ptr<kov::testing::ChildProcess>> processes;
    // Opposite orders make the two clients meet on the same tokens.
    for (const char* order : {"up", "down"}) {
        processes.push_back(
            kov::testing::ChildProcess::Start({CLIENT_PATH, KOVINIT_PATH, "6", order}));
        ASSERT_NE(processes.back(), nullptr);
    }
    std::string line;
    for (auto& process : processes) {
        // Both must report ready, with every arrival seen, before either gets its go line.
        ASSERT_TRUE(process->ReadLine(line));
        ASSERT_EQ(line, "ready");
    }
    for (auto& process : processes) {
        ASSERT_TRUE(process->Write("go\n"));
    }
    // A station's claims last as long as the station: both stay open until both are done.
    std::map<std::string, int> formatted;  // id -> processes that formatted it
    std::map<std::string, int> claimed;
    for (auto& process : processes) {
        // Each "ID CODE RESULT" line is counted per id, until the client prints done.
        while (process->ReadLine(line) && line != "done") {
            std::istringstream fields(line);
            std::string id;
            int code = -1;
            int result = -1;
            fields >> id >> code >> result;
            if (code == KOV_STATION_OK) {
                EXPECT_EQ(result, int{Success}) << id;
                ++formatted[id];
            } else {
                EXPECT_EQ(code, KOV_STATION_CLAIMED) << id;
                ++claimed[id];
            }
        }
    }
    // Closing input ends the client's read loop, so it closes its station (and so its claims) and
    // exits. Its status must show a normal exit with 0.
    for (auto& process : processes) {
        process->CloseInput();
        const int status = process->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each of the six tokens was formatted once by one process and refused once as claimed by the
    // other.
    EXPECT_EQ(formatted.size(), 6u);
    for (const auto& [id, times] : formatted) {
        EXPECT_EQ(times, 1) << id;
        EXPECT_EQ(claimed[id], 1) << id;
    }
}

// A station's format and FormatToken of the nine-slot table leave two tokens of one serial
// in exactly the same state through exactly as many exchanges, on both image paths.
TEST_F(StationTable, TheStationSendsWhatFormatTokenSends) {
    // Both tokens get the same fixed serial, so their dumps can be compared field by field.
    for (const char* cos : {"0x12", "0x13"}) {
        SCOPED_TRACE(cos);
        const std::vector<std::string> options = {"--cos", cos, "--serial", "0123456789ABCDEF"};
        FormatParams params = Params(true, true);
        std::strcpy(params.tokenLabel, "Desk 3");
        // A non-zero byte, so both paths must carry the customer number.
        params.customerNumber[2] = 7;
        InitFunctionList& nineSlot = EngineLibraryEnvironment::NineSlot();

        // The first token goes through the nine-slot table: Initialize, OpenFirstDevice,
        // FormatToken, Finalize. It is dumped and unplugged before the station opens, so the
        // station sees only the second token.
        const auto byTable = bus.Plug(options);
        ASSERT_TRUE(byTable.has_value());
        ASSERT_EQ(nineSlot.Initialize(), 1);
        ASSERT_EQ(nineSlot.OpenFirstDevice(), 1);
        ASSERT_EQ(nineSlot.FormatToken(params), Success);
        nineSlot.Finalize();
        json expected = bus.Dump(*byTable);
        bus.UnplugAll();

        KovStation* station = Open();
        const auto ids = PlugAndSee(station, 1, options);
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_EQ(Format(station, ids[0], params), std::make_pair(KOV_STATION_OK, int{Success}));
        json actual = bus.Dump(SimId(ids[0]));
        for (json* dump : {&expected, &actual}) {
            dump->erase("id");  // which socket, not what the token holds
            dump->erase("device_path");
        }
        // An empty patch means the two dumps are equal, including the exchange counts they hold.
        EXPECT_EQ(json::diff(expected, actual), json::array())
            << "the state and the exchange count";
        // Closed here and removed from the list so TearDown does not close it again; each round
        // opens a new station.
        EXPECT_EQ(t.CloseStation(station), KOV_STATION_OK);
        stations.clear();
        bus.UnplugAll();
    }
}

// A caller built against the first version passes a token reference without busType: it
// gets the id and name, and nothing is written past the size it gave.
TEST_F(StationTable, GetCurrentTokenServesAFirstVersionCaller) {
    const auto id = bus.Plug();
    ASSERT_TRUE(id.has_value());
    InitFunctionList& nineSlot = EngineLibraryEnvironment::NineSlot();
    ASSERT_EQ(nineSlot.Initialize(), 1);
    ASSERT_EQ(nineSlot.OpenFirstDevice(), 1);
    KovTokenRef ref;
    // Every byte is 0xAB, so a field the engine leaves alone reads 0xABABABAB.
    std::memset(&ref, 0xAB, sizeof(ref));
    // Room for id and name only, which ends just before busType.
    ref.size = offsetof(KovTokenRef, busType);
    EXPECT_EQ(t.GetCurrentToken(&ref), KOV_STATION_OK);
    EXPECT_EQ(SimId(ref.id), *id);
    EXPECT_STREQ(ref.name, "KX 0004 VSCR 1");
    EXPECT_EQ(ref.busType, 0xABABABABu) << "written past the caller's size";
    ref.size = sizeof(ref);
    EXPECT_EQ(t.GetCurrentToken(&ref), KOV_STATION_OK);
    EXPECT_EQ(ref.busType, 7u);
    // One byte short of name's end is refused outright.
    ref.size = offsetof(KovTokenRef, busType) - 1;
    EXPECT_EQ(t.GetCurrentToken(&ref), KOV_STATION_BAD_ARGUMENT);
    nineSlot.Finalize();
}

TEST_F(StationTable, CloseWakesAThreadWaitingForAnEvent) {
    // Opened outside Open, because the test closes it itself and TearDown must not close it again.
    KovStation* station = nullptr;
    ASSERT_EQ(t.OpenStation(&station), KOV_STATION_OK);
    auto waiter = std::async(std::launch::async, [&] {
        KovStationEvent event{};
        event.size = sizeof(event);
        return t.WaitStationEvent(station, -1, &event);
    });
    // The waiter has no event to receive, so the CLOSED code it returns comes from this close.
    EXPECT_EQ(t.CloseStation(station), KOV_STATION_OK);
    EXPECT_EQ(waiter.get(), KOV_STATION_CLOSED);
}

TEST_F(StationTable, ListsTheTokensAndRefusesBadArguments) {
    KovStation* station = Open();
    const auto ids = PlugAndSee(station, 2);
    uint32_t count = 0;
    // A null array asks only for the count.
    ASSERT_EQ(t.ListStationTokens(station, nullptr, &count), KOV_STATION_OK);
    EXPECT_EQ(count, 2u);
    std::vector<KovTokenRef> tokens(2);
    for (KovTokenRef& token : tokens) {
        token.size = sizeof(token);
    }
    // A count of 1 is too small for two tokens. The call refuses and writes back the 2 it needs,
    // which the retry then uses.
    count = 1;
    EXPECT_EQ(t.ListStationTokens(station, tokens.data(), &count), KOV_STATION_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(t.ListStationTokens(station, tokens.data(), &count), KOV_STATION_OK);
    EXPECT_EQ((std::vector<std::string>{tokens[0].id, tokens[1].id}), ids);
    EXPECT_EQ(std::string(tokens[0].name), "KX 0004 VSCR 1");
    EXPECT_EQ(tokens[1].busType, 7u);

    const FormatParams params{};
    int result = 0;
    // KOV_TOKEN_ID_SIZE characters leave no room for the terminator.
    const std::string tooLong(KOV_TOKEN_ID_SIZE, 'x');
    KovStationEvent small{};
    small.size = sizeof(small) - 1;
    // One short element is enough to refuse the list, even though tokens[0] is full size.
    tokens[1].size = sizeof(KovTokenRef) - 1;
    // The calls run in the order written, as the array is initialised.
    const std::pair<const char*, int> calls[] = {
        {"open without out", t.OpenStation(nullptr)},
        {"close null", t.CloseStation(nullptr)},
        {"list without count", t.ListStationTokens(station, tokens.data(), nullptr)},
        {"list with a short element", t.ListStationTokens(station, tokens.data(), &count)},
        {"wait with a short event", t.WaitStationEvent(station, 0, &small)},
        {"format a null id",
         t.FormatStationToken(station, nullptr, &params, nullptr, nullptr, &result)},
        {"format an empty id",
         t.FormatStationToken(station, "", &params, nullptr, nullptr, &result)},
        {"format a too long id",
         t.FormatStationToken(station, tooLong.c_str(), &params, nullptr, nullptr, &result)},
        {"format without params",
         t.FormatStationToken(station, ids[0].c_str(), nullptr, nullptr, nullptr, &result)},
        {"format without result",
         t.FormatStationToken(station, ids[0].c_str(), &params, nullptr, nullptr, nullptr)},
    };
    for (const auto& [what, code] : calls) {
        EXPECT_EQ(code, KOV_STATION_BAD_ARGUMENT) << what;
    }
    // result was set to 0 above, so 0 here shows that none of the refused formats wrote it.
    EXPECT_EQ(result, 0) << "no result written for a refused call";
    // A well-formed id that no token on the station has gets NO_TOKEN rather than BAD_ARGUMENT.
    EXPECT_EQ(
        t.FormatStationToken(station, (ids[0] + "x").c_str(), &params, nullptr, nullptr, &result),
        KOV_STATION_NO_TOKEN);
}

}  // namespace

// Registers the environment that every StationTable test reaches through EngineLibraryEnvironment,
// built from the simulator and library paths. Google Test takes ownership of it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EngineLibraryEnvironment(KOVSIM_PATH, KOVINIT_PATH));
    return RUN_ALL_TESTS();
}
