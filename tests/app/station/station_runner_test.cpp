// The station runner against a scripted station table on the fake platform: the slot
// states an engine cannot show on demand (a removal in the middle of the settle pause, a
// token busy elsewhere, a claim, a result the engine does not define), the bound on formats
// at once, the result limit, stopping, and what Start refuses. The settle and retry pauses
// run on the fake clock. The real engine's side is tests/app/station/station_e2e_test.cpp.
#include "station_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recording_station_observer.h"
#include "support/fake_platform.h"
#include "support/stub_engine_table.h"

namespace kov::station {
namespace {

using ::testing::ElementsAre;

// --- a scripted station table: plain C functions over g_script --------------------------

struct ScriptToken {
    std::string name;
    // The serial in the token's information file before its format; nullopt: a token never
    // initialised (the read fails).
    std::optional<std::string> serial;
    std::string serialAfterPki;  // what a PKI initialisation writes
    std::deque<int> answers;     // FormatStationToken answers before a format runs, then OK
    int result = Success;
    int infoBusy = 0;                    // the first N information reads answer BUSY
    bool gated = false;                  // the format waits inside until the gate opens
    bool present = true;                 // a format of a token taken out fails
    bool leavesAtFormat = false;         // taken out as its first answer comes back
    bool leavesUnannounced = false;      // ...and the bus never reports that removal
    int busyAfterFormat = 0;             // information reads answering BUSY after a success
    bool unreadableAfterFormat = false;  // no information file to read after a success
    int imageSteps = 2;                  // progress reports of the image phase
};

struct StationScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, ScriptToken> tokens;
    std::deque<KovStationEvent> events;
    int openResult = KOV_STATION_OK;
    bool waitFails = false;  // WaitStationEvent answers NO_MONITOR once its events are used up
    int listed = 0;          // ListStationTokens calls
    bool gateOpen = false;
    bool holdSettles = false;  // the settle pause waits for ReleaseSettles
    int settlesHeld = 0;
    bool closed = false;
    int inside = 0;
    int maxInside = 0;
    std::vector<std::string> calls;  // "open", "info ID", "format ID", "close"
    std::vector<FormatParams> params;

    void Arrive(const std::string& id, ScriptToken token) {
        std::lock_guard lock(mutex);
        tokens[id] = std::move(token);
        Push(TOKEN_EVENT_ARRIVAL, id, tokens[id].name);
    }
    void Remove(const std::string& id) {
        std::lock_guard lock(mutex);
        RemoveLocked(id);
    }
    void RemoveLocked(const std::string& id) {
        tokens[id].present = false;
        Push(TOKEN_EVENT_REMOVAL, id, "");
    }
    void OpenGate() {
        std::lock_guard lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    void ReleaseSettles() {
        std::lock_guard lock(mutex);
        holdSettles = false;
        changed.notify_all();
    }
    int Inside() {
        std::lock_guard lock(mutex);
        return inside;
    }
    int Count(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    }

  private:
    void Push(uint32_t kind, const std::string& id, const std::string& name) {
        KovStationEvent event{};
        event.size = sizeof(event);
        event.kind = kind;
        std::strncpy(event.token.id, id.c_str(), sizeof(event.token.id) - 1);
        std::strncpy(event.token.name, name.c_str(), sizeof(event.token.name) - 1);
        events.push_back(event);
        changed.notify_all();
    }
};

StationScript* g_script = nullptr;
KovStation* const kStation = reinterpret_cast<KovStation*>(0x5747);

extern "C" {
int FakeOpenStation(KovStation** out) {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back("open");
    *out = kStation;
    return g_script->openResult;
}
int FakeCloseStation(KovStation* station) {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back(station == kStation ? "close" : "close ?");
    g_script->closed = true;
    g_script->changed.notify_all();
    return KOV_STATION_OK;
}
int FakeWaitStationEvent(KovStation*, int32_t timeoutMs, KovStationEvent* out) {
    std::unique_lock lock(g_script->mutex);
    g_script->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] {
        return !g_script->events.empty() || g_script->closed || g_script->waitFails;
    });
    if (g_script->closed) {
        return KOV_STATION_CLOSED;
    }
    if (g_script->events.empty()) {
        return g_script->waitFails ? KOV_STATION_NO_MONITOR : KOV_STATION_TIMED_OUT;
    }
    *out = g_script->events.front();
    g_script->events.pop_front();
    return KOV_STATION_OK;
}
// The information file as the engine hands it out: the serial at 58, the COS version at
// 104 and 105.
int FakeReadTokenInformation(const char* id, KovTokenInformation* out) {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back(std::string("info ") + id);
    ScriptToken& token = g_script->tokens[id];
    if (token.infoBusy > 0) {
        --token.infoBusy;
        return KOV_STATION_BUSY;
    }
    if (!token.serial) {
        return KOV_STATION_COMMAND_FAILED;
    }
    KovTokenInformation info{};
    info.size = sizeof(info);
    std::memcpy(info.infoFile + 58, token.serial->data(),
                std::min<size_t>(token.serial->size(), 16));
    info.infoFile[104] = 1;
    info.infoFile[105] = 3;
    *out = info;
    return KOV_STATION_OK;
}
int FakeFormatStationToken(KovStation*, const char* id, const FormatParams* params,
                           KovProgressCallback progress, void* context, int* result) {
    std::unique_lock lock(g_script->mutex);
    g_script->calls.push_back(std::string("format ") + id);
    ScriptToken& token = g_script->tokens[id];
    if (!token.answers.empty()) {
        const int answer = token.answers.front();
        token.answers.pop_front();
        if (token.leavesUnannounced) {
            token.present = false;
        } else if (token.leavesAtFormat) {
            g_script->RemoveLocked(id);
        }
        return answer;
    }
    g_script->params.push_back(*params);
    g_script->maxInside = std::max(g_script->maxInside, ++g_script->inside);
    g_script->changed.notify_all();
    if (token.gated) {
        g_script->changed.wait(lock, [] { return g_script->gateOpen; });
    }
    const int steps = token.imageSteps;
    lock.unlock();
    progress(context, KOV_PHASE_RESET, 0, 1);
    progress(context, KOV_PHASE_RESET, 1, 1);
    for (int step = 0; step <= steps; ++step) {
        progress(context, KOV_PHASE_IMAGE, static_cast<uint64_t>(step) * 2048,
                 static_cast<uint64_t>(steps) * 2048);
    }
    lock.lock();
    --g_script->inside;
    g_script->changed.notify_all();
    if (!token.present) {
        *result = PkiInitFailed;  // taken out in the middle
    } else {
        *result = token.result;
        if (token.result == Success && params->pkiInitialize != 0) {
            token.serial = token.serialAfterPki;
        }
        if (token.result == Success) {
            token.infoBusy = token.busyAfterFormat;
            if (token.unreadableAfterFormat) {
                token.serial.reset();
            }
        }
    }
    return KOV_STATION_OK;
}

int FakeListStationTokens(KovStation*, KovTokenRef* out, uint32_t* count) {
    std::lock_guard lock(g_script->mutex);
    ++g_script->listed;
    g_script->changed.notify_all();
    uint32_t present = 0;
    for (const auto& [id, token] : g_script->tokens) {
        if (token.present) {
            if (out != nullptr && present < *count) {
                std::strncpy(out[present].id, id.c_str(), sizeof(out[present].id) - 1);
            }
            ++present;
        }
    }
    const bool fits = out == nullptr || present <= *count;
    *count = present;
    return fits ? KOV_STATION_OK : KOV_STATION_TOO_SMALL;
}

KovStationFunctionList MakeStationList() {
    KovStationFunctionList list{};
    list.size = sizeof(list);
    list.version = KOV_STATION_VERSION;
    list.ReadTokenInformation = FakeReadTokenInformation;
    list.OpenStation = FakeOpenStation;
    list.CloseStation = FakeCloseStation;
    list.WaitStationEvent = FakeWaitStationEvent;
    list.ListStationTokens = FakeListStationTokens;
    list.FormatStationToken = FakeFormatStationToken;
    return list;
}
KovStationFunctionList g_stationList = MakeStationList();
// An engine of the first station version: no station contexts.
KovStationFunctionList g_oldStationList = [] {
    KovStationFunctionList list{};
    list.size = offsetof(KovStationFunctionList, OpenStation);
    list.version = 1;
    list.ReadTokenInformation = FakeReadTokenInformation;
    return list;
}();
const KovStationFunctionList* g_handedOut = &g_stationList;
int FakeStationGetFunctionList(const KovStationFunctionList** out) {
    *out = g_handedOut;
    return 1;
}
InitFunctionList g_table = testing::StubEngineTable();
int FakeGetFunctionList(InitFunctionList** out) {
    *out = &g_table;
    return 1;
}
}

// The fake clock, except that a held settle pause waits for the test.
class SettlePlatform : public testing::FakePlatform {
  public:
    void Sleep(uint32_t ms) override {
        FakePlatform::Sleep(ms);
        if (ms != batch::kSettlePauseMs) {
            return;
        }
        std::unique_lock lock(g_script->mutex);
        ++g_script->settlesHeld;
        g_script->changed.notify_all();
        g_script->changed.wait(lock, [] { return !g_script->holdSettles; });
    }
};

struct Rig {
    Rig() {
        g_script = &script;
        g_handedOut = &g_stationList;
        auto& library = platform.libraries["/fake/bin/kovinit_SCSI.so"];
        library["Init_GetFunctionList"] = reinterpret_cast<void*>(&FakeGetFunctionList);
        library["Station_GetFunctionList"] = reinterpret_cast<void*>(&FakeStationGetFunctionList);
        runner = std::make_unique<CStationRunner>(
            observer,
            [this](bool pki, bool cdrom) -> std::optional<FormatParams> {
                if (!settingsValid) {
                    return std::nullopt;
                }
                FormatParams params{};
                params.pkiInitialize = pki ? 1 : 0;
                params.updateCdrom = cdrom ? 1 : 0;
                return params;
            },
            platform);
    }
    ~Rig() {
        script.OpenGate();
        script.ReleaseSettles();
        runner.reset();
        g_script = nullptr;
    }
    StationStartResult Start(StationOptions options = {}) {
        return runner->Start({true, true}, options);
    }
    // Stops the run and waits for its end.
    void Finish() {
        runner->Stop();
        runner->Wait();
    }

    StationScript script;
    SettlePlatform platform;
    RecordingStationObserver observer;
    bool settingsValid = true;
    std::unique_ptr<CStationRunner> runner;
};

ScriptToken Fresh(const std::string& name, const std::string& serial) {
    ScriptToken token;
    token.name = name;
    token.serialAfterPki = serial;
    return token;
}

TEST(StationRunner, FormatsEveryAttachedTokenAtOnceEachOnce) {
    Rig rig;
    for (int n = 1; n <= 4; ++n) {
        ScriptToken token =
            Fresh("KX 0004 VSCR " + std::to_string(n), "SERIAL000" + std::to_string(n));
        token.gated = true;
        rig.script.Arrive("tok" + std::to_string(n), token);
    }
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    // All four are inside their format together: none waits for another.
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.inside == 4; }));
    rig.script.OpenGate();
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Results().size() == 4; }));
    rig.Finish();

    EXPECT_EQ(rig.runner->Counts(), (StationCounts{4, 4, 0}));
    std::set<std::string> serials;
    for (const StationSlot& result : rig.observer.Results()) {
        EXPECT_EQ(result.state, SlotState::Succeeded);
        EXPECT_EQ(result.result, Success);
        ASSERT_TRUE(result.serial.has_value());
        EXPECT_EQ(*result.serial, "SERIAL000" + result.id.substr(3)) << "read back from its token";
        EXPECT_EQ(result.cosVersion, "1.3");
        serials.insert(*result.serial);
    }
    EXPECT_EQ(serials.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        const std::string id = "tok" + std::to_string(n);
        EXPECT_EQ(rig.script.Count("format " + id), 1) << id;
        // Each token: settled, read (no serial yet), formatted, read back.
        EXPECT_THAT(rig.observer.StatesOf(n),
                    ElementsAre(SlotState::Attached, SlotState::Settling, SlotState::Formatting,
                                SlotState::Succeeded));
    }
    // One settle pause per token, on the clock the runner was given.
    const std::vector<uint32_t> sleeps = rig.platform.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), batch::kSettlePauseMs), 4);
    EXPECT_EQ(rig.script.Calls().front(), "open");
    EXPECT_EQ(rig.script.Calls().back(), "close");
    EXPECT_EQ(rig.observer.Facts().back(), "ended stopped");
}

TEST(StationRunner, JobsBoundTheFormatsAtOnce) {
    Rig rig;
    for (int n = 1; n <= 3; ++n) {
        ScriptToken token = Fresh("T" + std::to_string(n), "S" + std::to_string(n));
        token.gated = true;
        rig.script.Arrive("tok" + std::to_string(n), token);
    }
    StationOptions options;
    options.jobs = 1;
    ASSERT_EQ(rig.Start(options), StationStartResult::Started);
    // One format runs; the other two tokens wait for the one job.
    ASSERT_TRUE(rig.observer.WaitFor([&] {
        int queued = 0;
        for (int n = 1; n <= 3; ++n) {
            queued += rig.observer.Last(n).state == SlotState::Queued;
        }
        return queued == 2 && rig.script.Inside() == 1;
    }));
    rig.script.OpenGate();
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Results().size() == 3; }));
    rig.Finish();
    EXPECT_EQ(rig.script.maxInside, 1);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{3, 3, 0}));
}

TEST(StationRunner, EachAnswerOfTheEngineEndsTheSlotItsWay) {
    struct Case {
        const char* what;
        std::deque<int> answers;  // before a format runs
        int infoBusy;
        int result;
        std::vector<SlotState> states;  // after Settling
        StationCounts counts;
        int formats;   // FormatStationToken calls
        bool retried;  // a retry pause was taken
    };
    const Case cases[] = {
        {"success",
         {},
         0,
         Success,
         {SlotState::Formatting, SlotState::Succeeded},
         {1, 1, 0},
         1,
         false},
        {"PKI failed",
         {},
         0,
         PkiInitFailed,
         {SlotState::Formatting, SlotState::Failed},
         {1, 0, 1},
         1,
         false},
        {"image file error",
         {},
         0,
         ImageFileError,
         {SlotState::Formatting, SlotState::Failed},
         {1, 0, 1},
         1,
         false},
        // A token the engine cannot open although it is attached: its failure.
        {"no such token",
         {KOV_STATION_NO_TOKEN},
         0,
         Success,
         {SlotState::Formatting, SlotState::Failed},
         {1, 0, 1},
         1,
         false},
        // One that left before its format began: no result, its removal follows.
        {"taken out before its format",
         {KOV_STATION_NO_TOKEN},
         0,
         Success,
         {SlotState::Formatting, SlotState::Removed},
         {0, 0, 0},
         1,
         false},
        // One the engine could not claim: not formatted, shown and counted as a failure.
        {"no claim made",
         {KOV_STATION_FAILED},
         0,
         Success,
         {SlotState::Formatting, SlotState::Failed},
         {1, 0, 1},
         1,
         false},
        {"unknown result: shown, not counted",
         {},
         0,
         42,
         {SlotState::Formatting, SlotState::Failed},
         {0, 0, 0},
         1,
         false},
        {"claimed by another station",
         {KOV_STATION_CLAIMED},
         0,
         Success,
         {SlotState::Formatting, SlotState::Claimed},
         {0, 0, 0},
         1,
         false},
        {"busy, then formatted",
         {KOV_STATION_BUSY},
         0,
         Success,
         {SlotState::Formatting, SlotState::Busy, SlotState::Formatting, SlotState::Succeeded},
         {1, 1, 0},
         2,
         true},
        {"busy information, then formatted",
         {},
         2,
         Success,
         {SlotState::Busy, SlotState::Formatting, SlotState::Succeeded},
         {1, 1, 0},
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ScriptToken token = Fresh("T", "S1");
        token.answers = c.answers;
        token.infoBusy = c.infoBusy;
        token.result = c.result;
        token.leavesAtFormat = std::string(c.what) == "taken out before its format";
        rig.script.Arrive("tok", token);
        ASSERT_EQ(rig.Start(), StationStartResult::Started);
        ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Done(1); }));
        rig.Finish();
        std::vector<SlotState> states = rig.observer.StatesOf(1);
        ASSERT_GE(states.size(), 2u);
        EXPECT_THAT(std::vector<SlotState>(states.begin(), states.begin() + 2),
                    ElementsAre(SlotState::Attached, SlotState::Settling));
        EXPECT_EQ(std::vector<SlotState>(states.begin() + 2, states.end()), c.states);
        EXPECT_EQ(rig.runner->Counts(), c.counts);
        EXPECT_EQ(rig.script.Count("format tok"), c.formats);
        const std::vector<uint32_t> sleeps = rig.platform.Sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), batch::kRetryPauseMs) > 0, c.retried);
        // A result is reported once, with the slot as it ended.
        const auto results = rig.observer.Results();
        const bool produced =
            c.states.back() == SlotState::Succeeded || c.states.back() == SlotState::Failed;
        ASSERT_EQ(results.size(), produced ? 1u : 0u);
        if (produced) {
            // A format the engine refused (no token, no claim) is the token's failure.
            const bool refused = !c.answers.empty() && c.answers.back() != KOV_STATION_BUSY;
            EXPECT_EQ(results[0].result, refused ? static_cast<int>(Failed) : c.result);
        }
    }
}

// The run's records as the batch run keeps them (run_recorder.h), in memory: a success
// stored is known to later lookups, as the records store makes it; a serial may be known
// from elsewhere before the run; storing may be made to fail.
class MemoryRecorder : public batch::RunRecorder {
  public:
    struct Shared {
        std::mutex mutex;
        std::map<std::string, batch::PriorProvisioning> known;  // serial -> latest success
        std::vector<std::string> asked;
        std::vector<batch::FormatOutcome> stored;
        bool skips = true;
        bool storingFails = false;
    };
    explicit MemoryRecorder(Shared& shared) : shared_(shared) {}

    std::optional<batch::PriorProvisioning> PriorSuccess(const std::string& serial) override {
        std::lock_guard lock(shared_.mutex);
        shared_.asked.push_back(serial);
        const auto found = shared_.known.find(serial);
        return found == shared_.known.end()
                   ? std::nullopt
                   : std::optional<batch::PriorProvisioning>(found->second);
    }
    bool SkipsProvisioned() const override { return shared_.skips; }
    bool Record(const batch::FormatOutcome& outcome, std::string* error) override {
        std::lock_guard lock(shared_.mutex);
        if (shared_.storingFails) {
            *error = "disk full";
            return false;
        }
        shared_.stored.push_back(outcome);
        if (outcome.result == Success && outcome.serial) {
            shared_.known[*outcome.serial] = {"this-desk", outcome.timeMs, false};
        }
        return true;
    }

  private:
    Shared& shared_;
};

TEST(StationRunner, ATokenProvisionedBeforeIsSkippedUnlessTheRecordsSayAgain) {
    struct Case {
        const char* what;
        bool records;  // the run keeps records (else only its own successes count)
        bool skips;    // [Records] AlreadyProvisioned: skip (else again)
    };
    const Case cases[] = {
        {"without records: this run's successes", false, true},
        {"records, skip", true, true},
        {"records, again", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        MemoryRecorder::Shared records;
        records.skips = c.skips;
        // Serial B was provisioned on another desk before this run.
        records.known["B"] = {"desk-2", 1'781'289'605'123, false};
        if (c.records) {
            rig.runner->SetRecorderOpener([&](const StationOperations&) {
                return std::make_unique<MemoryRecorder>(records);
            });
        }
        rig.script.Arrive("tok1", Fresh("T1", "A"));
        ASSERT_EQ(rig.Start(), StationStartResult::Started);
        ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Done(1); }));

        // The same token put back (its information file now holds serial A), and a token
        // initialised elsewhere with serial B.
        rig.script.Remove("tok1");
        ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Removed(1); }));
        ScriptToken again = Fresh("T1", "A");
        again.serial = "A";
        rig.script.Arrive("tok1", again);
        ScriptToken other = Fresh("T2", "B");
        other.serial = "B";
        rig.script.Arrive("tok2", other);
        ASSERT_TRUE(
            rig.observer.WaitFor([&] { return rig.observer.Done(2) && rig.observer.Done(3); }));
        rig.Finish();

        const StationSlot second = rig.observer.Last(2);
        const StationSlot third = rig.observer.Last(3);
        EXPECT_EQ(second.serial, "A");
        EXPECT_TRUE(second.provisionedThisRun);
        if (!c.skips) {
            // Formatted again, each result noting its earlier provisioning.
            EXPECT_EQ(second.state, SlotState::Succeeded);
            EXPECT_EQ(third.state, SlotState::Succeeded);
            EXPECT_EQ(rig.script.Count("format tok1"), 2);
            EXPECT_EQ(rig.runner->Counts(), (StationCounts{3, 3, 0, 0}));
            ASSERT_EQ(rig.observer.Outcomes().size(), 3u);
            for (const batch::FormatOutcome& outcome : rig.observer.Outcomes()) {
                if (outcome.token.id == "tok2") {
                    EXPECT_EQ(outcome.token.previously->station, "desk-2");
                }
            }
            EXPECT_EQ(records.stored.size(), 3u);
            continue;
        }
        EXPECT_EQ(second.state, SlotState::AlreadyProvisioned);
        EXPECT_EQ(rig.script.Count("format tok1"), 1);
        EXPECT_EQ(third.state, c.records ? SlotState::AlreadyProvisioned : SlotState::Succeeded);
        EXPECT_EQ(rig.script.Count("format tok2"), c.records ? 0 : 1);
        if (c.records) {
            ASSERT_TRUE(third.previously.has_value());
            EXPECT_EQ(third.previously->station, "desk-2");
            EXPECT_EQ(rig.runner->Counts(), (StationCounts{3, 1, 0, 2})) << "two skipped";
            // Each token was looked up by its own serial before anything was sent to it;
            // a never-initialised token has none to look up.
            std::vector<std::string> asked = records.asked;
            std::sort(asked.begin(), asked.end());
            EXPECT_THAT(asked, ElementsAre("A", "B"));
            ASSERT_EQ(records.stored.size(), 1u);
            EXPECT_EQ(records.stored[0].token.id, "tok1");
            EXPECT_EQ(records.stored[0].serial, "A") << "read back after the PKI initialisation";
            EXPECT_FALSE(records.stored[0].token.serial) << "unknown before it";
        } else {
            EXPECT_EQ(rig.runner->Counts(), (StationCounts{3, 2, 0, 1}));
        }
    }
}

// A token waiting for a job is looked up when its turn comes, not when it arrived: a
// success recorded meanwhile (another station's) makes it skipped. A skip counts toward
// the result limit as a result does.
TEST(StationRunner, AQueuedTokenIsLookedUpWhenItsTurnComes) {
    Rig rig;
    MemoryRecorder::Shared records;
    rig.runner->SetRecorderOpener(
        [&](const StationOperations&) { return std::make_unique<MemoryRecorder>(records); });
    ScriptToken first = Fresh("T1", "A");
    first.gated = true;
    rig.script.Arrive("tok1", first);
    StationOptions options;
    options.jobs = 1;
    options.resultLimit = 2;
    ASSERT_EQ(rig.Start(options), StationStartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.inside == 1; }));
    ScriptToken second = Fresh("T2", "B");
    second.serial = "B";
    rig.script.Arrive("tok2", second);
    ASSERT_TRUE(
        rig.observer.WaitFor([&] { return rig.observer.Last(2).state == SlotState::Queued; }));
    {
        std::lock_guard lock(records.mutex);
        records.known["B"] = {"desk-2", 1'781'289'605'123, false};
    }
    rig.script.OpenGate();
    rig.runner->Wait();  // ended by the limit: one result and one skip

    EXPECT_EQ(rig.observer.Last(1).state, SlotState::Succeeded);
    EXPECT_EQ(rig.observer.Last(2).state, SlotState::AlreadyProvisioned);
    EXPECT_EQ(rig.script.Count("format tok2"), 0);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{2, 1, 0, 1}));
    EXPECT_EQ(rig.observer.Facts().back(), "ended stopped");
}

// The serial a PKI initialisation wrote is read back for the record, waiting a little for
// another program that holds the token; one that cannot be read is recorded as unknown,
// never as the serial the token had before.
TEST(StationRunner, TheRecordCarriesTheSerialReadBackOrNone) {
    struct Case {
        const char* what;
        int busy;
        bool unreadable;
        std::optional<std::string> recorded;
    };
    const Case cases[] = {
        {"read at once", 0, false, "NEW"},
        {"busy twice, then read", 2, false, "NEW"},
        {"busy throughout", batch::kReadBackTries, false, std::nullopt},
        {"unreadable", 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        MemoryRecorder::Shared records;
        rig.runner->SetRecorderOpener(
            [&](const StationOperations&) { return std::make_unique<MemoryRecorder>(records); });
        ScriptToken token = Fresh("T", "NEW");
        token.serial = "OLD";
        token.busyAfterFormat = c.busy;
        token.unreadableAfterFormat = c.unreadable;
        rig.script.Arrive("tok", token);
        ASSERT_EQ(rig.Start(), StationStartResult::Started);
        ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Done(1); }));
        rig.Finish();
        ASSERT_EQ(records.stored.size(), 1u);
        EXPECT_EQ(records.stored[0].token.serial, "OLD") << "read before the format";
        EXPECT_EQ(records.stored[0].serial, c.recorded);
        EXPECT_EQ(rig.observer.Last(1).serial, c.recorded);
    }
}

TEST(StationRunner, RecordsThatCannotBeKeptStopTheRun) {
    {
        // Not opened: nothing starts.
        Rig rig;
        rig.runner->SetRecorderOpener([](const StationOperations&) { return nullptr; });
        EXPECT_EQ(rig.Start(), StationStartResult::RecordsUnavailable);
        EXPECT_TRUE(rig.script.Calls().empty());
        EXPECT_FALSE(rig.runner->Running());
    }
    // A record not stored: the result stands, the run stops once the formats going on are
    // done, and its end says why.
    Rig rig;
    MemoryRecorder::Shared records;
    records.storingFails = true;
    rig.runner->SetRecorderOpener(
        [&](const StationOperations&) { return std::make_unique<MemoryRecorder>(records); });
    rig.script.Arrive("tok1", Fresh("T1", "A"));
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    rig.runner->Wait();
    EXPECT_EQ(rig.observer.Last(1).state, SlotState::Succeeded);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{1, 1, 0, 0}));
    EXPECT_TRUE(rig.observer.Contains("record not stored: disk full"));
    EXPECT_EQ(rig.observer.Facts().back(), "ended record not stored");
    const auto view = rig.observer.ViewLines();
    ASSERT_GE(view.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(view.end() - 3, view.end()),
        (std::vector<std::string>{"status " + std::to_string(IDS_STATION_RECORD_FAILED) + " red",
                                  "buttons start", "run ended"}));
}

TEST(StationRunner, ARemovedTokenEndsItsSlotWhateverItWasDoing) {
    Rig rig;
    rig.script.holdSettles = true;
    ScriptToken settling = Fresh("T1", "S1");
    ScriptToken formatting = Fresh("T2", "S2");
    formatting.gated = true;
    rig.script.Arrive("tok1", settling);
    rig.script.Arrive("tok2", formatting);
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.settlesHeld == 2; }));
    // The first token goes during its settle pause: never touched.
    rig.script.Remove("tok1");
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.runner->Slots().size() == 1; }));
    rig.script.ReleaseSettles();
    // The second goes in the middle of its format: the format's failure is its result.
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.inside == 1; }));
    rig.script.Remove("tok2");
    ASSERT_TRUE(
        rig.observer.WaitFor([&] { return rig.observer.Last(2).state == SlotState::Formatting; }));
    rig.script.OpenGate();
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Removed(2); }));
    rig.Finish();

    EXPECT_EQ(rig.script.Count("info tok1"), 0);
    EXPECT_EQ(rig.script.Count("format tok1"), 0);
    EXPECT_THAT(rig.observer.StatesOf(1),
                ElementsAre(SlotState::Attached, SlotState::Settling, SlotState::Removed));
    const auto second = rig.observer.StatesOf(2);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[second.size() - 2], SlotState::Failed) << "its result first";
    EXPECT_EQ(second.back(), SlotState::Removed);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{1, 0, 1}));
    EXPECT_TRUE(rig.runner->Slots().empty());
}

TEST(StationRunner, StopLetsTheRunningFormatsFinishAndStartsNoOther) {
    Rig rig;
    for (int n = 1; n <= 2; ++n) {
        ScriptToken token = Fresh("T" + std::to_string(n), "S" + std::to_string(n));
        token.gated = true;
        rig.script.Arrive("tok" + std::to_string(n), token);
    }
    StationOptions options;
    options.jobs = 1;
    ASSERT_EQ(rig.Start(options), StationStartResult::Started);
    // One token is being formatted, the other waits for the job.
    uint64_t queued = 0;
    ASSERT_TRUE(rig.observer.WaitFor([&] {
        for (uint64_t n = 1; n <= 2; ++n) {
            if (rig.observer.Last(n).state == SlotState::Queued) {
                queued = n;
            }
        }
        return queued != 0 && rig.script.Inside() == 1;
    }));
    const uint64_t running = 3 - queued;
    rig.runner->Stop();
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Contains("stop requested"); }));
    EXPECT_TRUE(rig.runner->Running()) << "a format is still going";
    rig.script.OpenGate();
    rig.runner->Wait();

    EXPECT_FALSE(rig.runner->Running());
    EXPECT_EQ(rig.observer.Last(running).state, SlotState::Succeeded);
    EXPECT_EQ(rig.observer.Last(queued).state, SlotState::Stopped);
    EXPECT_EQ(rig.script.Count("format " + rig.observer.Last(queued).id), 0);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{1, 1, 0}));
    // The page's view of it: stopping (Start and Stop off), then ready with Start on.
    const auto view = rig.observer.ViewLines();
    const auto stopping =
        std::find(view.begin(), view.end(), "status " + std::to_string(IDS_STATION_STOPPING));
    ASSERT_NE(stopping, view.end());
    EXPECT_EQ(*std::next(stopping), "buttons none");
    ASSERT_GE(view.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(view.end() - 3, view.end()),
              (std::vector<std::string>{"status " + std::to_string(IDS_STATION_READY),
                                        "buttons start", "run ended"}));
    EXPECT_EQ(rig.observer.Facts().back(), "ended stopped");
}

TEST(StationRunner, TheResultLimitStartsNoMoreFormatsThanResultsWanted) {
    Rig rig;
    for (int n = 1; n <= 3; ++n) {
        rig.script.Arrive("tok" + std::to_string(n),
                          Fresh("T" + std::to_string(n), "S" + std::to_string(n)));
    }
    StationOptions options;
    options.resultLimit = 2;
    // All three settled before any format: a run ending first would not take the last
    // arrival in at all.
    rig.script.holdSettles = true;
    ASSERT_EQ(rig.Start(options), StationStartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.settlesHeld == 3; }));
    rig.script.ReleaseSettles();
    rig.runner->Wait();  // the run ends by itself after two results

    EXPECT_EQ(rig.observer.Results().size(), 2u);
    EXPECT_EQ(rig.script.params.size(), 2u);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{2, 2, 0}));
    int stopped = 0;
    for (int n = 1; n <= 3; ++n) {
        stopped += rig.observer.Last(n).state == SlotState::Stopped;
    }
    EXPECT_EQ(stopped, 1);
}

TEST(StationRunner, ProgressIsReportedByPhaseAndWholePercent) {
    Rig rig;
    ScriptToken token = Fresh("T", "S");
    token.imageSteps = 1000;
    rig.script.Arrive("tok", token);
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Done(1); }));
    rig.Finish();
    std::vector<int> image;
    for (const StationSlot& slot : rig.observer.Changes(1)) {
        if (slot.state == SlotState::Formatting && slot.phase == KOV_PHASE_IMAGE) {
            image.push_back(static_cast<int>(slot.done * 100 / slot.total));
        }
    }
    ASSERT_EQ(image.size(), 101u) << "one report per whole percent, of 1001 steps";
    for (size_t i = 0; i < image.size(); ++i) {
        EXPECT_EQ(image[i], static_cast<int>(i));
    }
}

TEST(StationRunner, AMonitorThatFailsEndsTheRunOnceTheFormatsAreDone) {
    Rig rig;
    ScriptToken token = Fresh("T", "S");
    token.gated = true;
    rig.script.Arrive("tok", token);
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.inside == 1; }));
    {
        std::lock_guard lock(rig.script.mutex);
        rig.script.waitFails = true;
        rig.script.changed.notify_all();
    }
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Contains("stop requested"); }));
    rig.script.OpenGate();
    rig.runner->Wait();
    EXPECT_EQ(rig.observer.Last(1).state, SlotState::Succeeded);
    EXPECT_EQ(rig.observer.Facts().back(), "ended monitor failed");
    EXPECT_TRUE(
        rig.observer.Contains("status " + std::to_string(IDS_STATION_MONITOR_FAILED) + " red"));
}

// A token that left as its format was to begin gives up its slot without a last fact and
// waits for its removal; when the run ends before that removal comes (here the bus stops
// reporting), the slot is shown stopped, not left mid-format.
TEST(StationRunner, ASlotLeftWaitingForItsRemovalIsShownStoppedWhenTheRunEnds) {
    Rig rig;
    ScriptToken token = Fresh("T", "S");
    token.answers = {KOV_STATION_NO_TOKEN};
    token.leavesUnannounced = true;
    rig.script.Arrive("tok", token);
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    // The slot asks whether its token is still listed, then gives up.
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.listed > 0; }));
    {
        std::lock_guard lock(rig.script.mutex);
        rig.script.waitFails = true;
        rig.script.changed.notify_all();
    }
    rig.runner->Wait();
    EXPECT_EQ(rig.observer.Facts().back(), "ended monitor failed");
    EXPECT_EQ(rig.observer.Last(1).state, SlotState::Stopped);
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{0, 0, 0}));
    EXPECT_TRUE(rig.observer.Results().empty());
}

TEST(StationRunner, StartRefusesWhatCannotRun) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        StationOperations operations;
        StationStartResult expected;
        std::vector<std::string> calls;  // of the station table
    };
    const Case cases[] = {
        {"no operation", [](Rig&) {}, {false, false}, StationStartResult::NoOperation, {}},
        {"settings that do not fit",
         [](Rig& r) { r.settingsValid = false; },
         {true, true},
         StationStartResult::SettingsInvalid,
         {}},
        {"no engine library",
         [](Rig& r) { r.platform.libraries.clear(); },
         {true, true},
         StationStartResult::EngineUnavailable,
         {}},
        {"an engine without station contexts",
         [](Rig&) { g_handedOut = &g_oldStationList; },
         {true, true},
         StationStartResult::NoStationTable,
         {}},
        {"a bus that reports no events",
         [](Rig& r) { r.script.openResult = KOV_STATION_NO_MONITOR; },
         {true, true},
         StationStartResult::NoMonitor,
         {"open"}},
        // The station opened for a run that could not start is closed again.
        {"no thread",
         [](Rig& r) { r.platform.threadCreationFails = true; },
         {true, true},
         StationStartResult::ThreadFailed,
         {"open", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.arrange(rig);
        EXPECT_EQ(rig.runner->Start(c.operations, {}), c.expected);
        EXPECT_FALSE(rig.runner->Running());
        EXPECT_EQ(rig.script.Calls(), c.calls);
    }
}

TEST(StationRunner, ASecondRunStartsFreshAfterTheFirstEnded) {
    Rig rig;
    rig.script.Arrive("tok1", Fresh("T1", "A"));
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Done(1); }));
    EXPECT_EQ(rig.Start(), StationStartResult::RunActive);
    rig.Finish();

    {
        std::lock_guard lock(rig.script.mutex);
        rig.script.closed = false;
    }
    // The new station reports the token still attached; its serial succeeded in the last
    // run, not in this one, so it is formatted again (the lookup would know better).
    ScriptToken again = Fresh("T1", "A");
    again.serial = "A";
    rig.script.Arrive("tok1", again);
    ASSERT_EQ(rig.Start(), StationStartResult::Started);
    ASSERT_TRUE(rig.observer.WaitFor([&] { return rig.observer.Results().size() == 2; }));
    rig.Finish();
    EXPECT_EQ(rig.runner->Counts(), (StationCounts{1, 1, 0}));
    EXPECT_EQ(rig.script.Count("format tok1"), 2);
}

}  // namespace
}  // namespace kov::station
