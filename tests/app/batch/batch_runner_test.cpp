#include "batch_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovstation.h"
#include "recording_presenter.h"
#include "support/fake_platform.h"
#include "support/stub_engine_table.h"

namespace kov::batch {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// --- a scripted engine: the table's functions are plain C functions over g_script --------

struct EngineScript {
    std::mutex mutex;
    std::condition_variable changed;
    int initializeResult = 1;
    std::deque<int> openResults;  // OpenFirstDevice answers, then defaultOpen
    int defaultOpen = 0;
    std::deque<int> deviceOpen;  // IsDeviceOpen answers, then 1
    std::function<int(int index)> formatResult = [](int) { return Success; };
    std::deque<int> events;     // WaitDeviceChange answers; when empty it blocks
    int finalizeWakesLost = 0;  // this many Finalize calls do not wake a waiter
    bool formatGate = false;    // FormatToken blocks while set
    bool insideFormat = false;
    int waiting = 0;
    int finalizeGeneration = 0;
    int lastKind = 0;  // a wait woken by Finalize reports the last event again, as the engine does
    std::vector<std::string> calls;
    std::vector<FormatParams> formats;

    int Count(const std::string& name) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void PushEvent(int kind) {
        std::lock_guard lock(mutex);
        events.push_back(kind);
        changed.notify_all();
    }
    void OpenGate() {
        std::lock_guard lock(mutex);
        formatGate = false;
        changed.notify_all();
    }
    // Real-time wait (the worker runs on its own thread); false after 10 s.
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    }
};

EngineScript* g_script = nullptr;

extern "C" {
int FakeInitialize() {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back("Initialize");
    return g_script->initializeResult;
}
int FakeFinalize() {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back("Finalize");
    if (g_script->finalizeWakesLost > 0) {
        --g_script->finalizeWakesLost;
    } else {
        ++g_script->finalizeGeneration;
        g_script->changed.notify_all();
    }
    return 1;
}
int FakeFormatToken(FormatParams params) {
    std::unique_lock lock(g_script->mutex);
    g_script->calls.push_back("Format");
    g_script->formats.push_back(params);
    g_script->insideFormat = true;
    g_script->changed.notify_all();
    g_script->changed.wait(lock, [] { return !g_script->formatGate; });
    g_script->insideFormat = false;
    return g_script->formatResult(static_cast<int>(g_script->formats.size()) - 1);
}
int FakeWaitDeviceChange() {
    std::unique_lock lock(g_script->mutex);
    g_script->calls.push_back("Wait");
    const int generation = g_script->finalizeGeneration;
    ++g_script->waiting;
    g_script->changed.notify_all();
    g_script->changed.wait(lock, [&] {
        return !g_script->events.empty() || g_script->finalizeGeneration != generation;
    });
    --g_script->waiting;
    if (g_script->events.empty()) {
        return g_script->lastKind;  // woken by Finalize
    }
    g_script->lastKind = g_script->events.front();
    g_script->events.pop_front();
    return g_script->lastKind;
}
int FakeIsDeviceOpen() {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back("IsOpen");
    if (g_script->deviceOpen.empty()) {
        return 1;
    }
    const int r = g_script->deviceOpen.front();
    g_script->deviceOpen.pop_front();
    return r;
}
int FakeOpenFirstDevice() {
    std::lock_guard lock(g_script->mutex);
    g_script->calls.push_back("Open");
    if (g_script->openResults.empty()) {
        return g_script->defaultOpen;
    }
    const int r = g_script->openResults.front();
    g_script->openResults.pop_front();
    return r;
}
InitFunctionList MakeFakeTable() {
    InitFunctionList table = testing::StubEngineTable();
    table.Initialize = FakeInitialize;
    table.Finalize = FakeFinalize;
    table.FormatToken = FakeFormatToken;
    table.IsDeviceOpen = FakeIsDeviceOpen;
    table.WaitDeviceChange = FakeWaitDeviceChange;
    table.OpenFirstDevice = FakeOpenFirstDevice;
    return table;
}
InitFunctionList g_fakeTable = MakeFakeTable();
int FakeGetFunctionList(InitFunctionList** out) {
    *out = &g_fakeTable;
    return 1;
}
}

// The station table's token functions, for the runs that keep records: the current token
// is "tok"; each information read takes the next answer (a serial, "BUSY" or "FAIL").
std::deque<std::string> g_infoAnswers;
extern "C" {
int FakeGetCurrentToken(KovTokenRef* out) {
    std::strcpy(out->id, "tok");
    std::strcpy(out->name, "T");
    return KOV_STATION_OK;
}
int FakeReadTokenInformation(const char*, KovTokenInformation* out) {
    std::lock_guard lock(g_script->mutex);
    if (g_infoAnswers.empty()) {
        return KOV_STATION_COMMAND_FAILED;
    }
    const std::string answer = g_infoAnswers.front();
    g_infoAnswers.pop_front();
    if (answer == "BUSY") {
        return KOV_STATION_BUSY;
    }
    if (answer == "FAIL") {
        return KOV_STATION_COMMAND_FAILED;
    }
    *out = KovTokenInformation{};
    out->size = sizeof(*out);
    std::memcpy(out->infoFile + 58, answer.data(), std::min<size_t>(answer.size(), 16));
    return KOV_STATION_OK;
}
KovStationFunctionList MakeFakeStationList() {
    KovStationFunctionList list{};
    list.size = offsetof(KovStationFunctionList, OpenStation);
    list.version = 1;
    list.GetCurrentToken = FakeGetCurrentToken;
    list.ReadTokenInformation = FakeReadTokenInformation;
    return list;
}
KovStationFunctionList g_fakeStationList = MakeFakeStationList();
int FakeStationGetFunctionList(const KovStationFunctionList** out) {
    *out = &g_fakeStationList;
    return 1;
}
}

// The records of a run, kept in memory.
class MemoryRecorder : public RunRecorder {
  public:
    explicit MemoryRecorder(std::vector<FormatOutcome>& stored) : stored_(stored) {}
    std::optional<PriorProvisioning> PriorSuccess(const std::string&) override {
        return std::nullopt;
    }
    bool SkipsProvisioned() const override { return true; }
    bool Record(const FormatOutcome& outcome, std::string*) override {
        stored_.push_back(outcome);
        return true;
    }

  private:
    std::vector<FormatOutcome>& stored_;
};

// The fake clock, except that the GUI thread's pauses (StopWorker's polls, OnDestroy's
// wait) take a tenth of their time for real, so the worker gets a chance to end while
// StopWorker polls. The worker's own pauses stay instant.
class PacedPlatform : public testing::FakePlatform {
  public:
    // The next thread started waits for ReleaseHeldThread() before it runs its function.
    void HoldNextThread() { held_ = std::make_shared<std::promise<void>>(); }
    void ReleaseHeldThread() { released_->set_value(); }
    std::unique_ptr<platform::PlatformThread> StartThread(std::function<void()> fn) override {
        if (held_ == nullptr) {
            return FakePlatform::StartThread(std::move(fn));
        }
        released_ = std::move(held_);
        auto started = released_->get_future().share();
        return FakePlatform::StartThread([started, fn = std::move(fn)] {
            started.wait();
            fn();
        });
    }

    void Sleep(uint32_t ms) override {
        FakePlatform::Sleep(ms);
        if (std::this_thread::get_id() == gui_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
        }
    }

  private:
    std::thread::id gui_ = std::this_thread::get_id();
    std::shared_ptr<std::promise<void>> held_;
    std::shared_ptr<std::promise<void>> released_;
};

// Everything one run needs: the scripted engine served as the library beside the
// program, the platform, the presenter and the runner.
struct Rig {
    // builder: the settings' builder; none: a scripted one that records its calls.
    explicit Rig(FormatParamsBuilder builder = nullptr)
        : platform(std::make_unique<PacedPlatform>()) {
        g_script = &script;
        platform->libraries["/fake/bin/kovinit_SCSI.so"]["Init_GetFunctionList"] =
            reinterpret_cast<void*>(&FakeGetFunctionList);
        if (!builder) {
            builder = [this](bool pki, bool cdrom) -> std::optional<FormatParams> {
                builderCalls.emplace_back(pki, cdrom);
                if (!settingsValid) {
                    return std::nullopt;
                }
                FormatParams params{};
                std::strcpy(params.tokenLabel, "Station 7");
                params.pkiInitialize = pki ? 1 : 0;
                params.updateCdrom = cdrom ? 1 : 0;
                return params;
            };
        }
        runner = std::make_unique<CBatchRunner>(presenter, std::move(builder), *platform);
        presenter.runner = runner.get();
    }
    ~Rig() {
        runner.reset();
        g_script = nullptr;
    }
    bool WaitForWaiter() {
        return script.WaitFor([this] { return script.waiting == 1; });
    }

    EngineScript script;
    std::unique_ptr<testing::FakePlatform> platform;
    RecordingPresenter presenter;
    std::vector<std::pair<bool, bool>> builderCalls;
    bool settingsValid = true;
    std::unique_ptr<CBatchRunner> runner;
};

constexpr BatchOptions kOnce{false, true, true};  // both operations, no auto-batch
constexpr BatchOptions kAuto{true, true, true};

TEST(BatchRunner, StartWithoutAnOperationDoesNothing) {
    Rig rig;
    EXPECT_EQ(rig.runner->OnStart({true, false, false}), StartResult::NoOperation);
    EXPECT_TRUE(rig.runner->AutoBatch());  // the boxes were taken all the same
    EXPECT_EQ(rig.platform->LibraryLoads(), 0);
    EXPECT_TRUE(rig.builderCalls.empty());
    EXPECT_TRUE(rig.script.Calls().empty());
    EXPECT_TRUE(rig.presenter.Log().empty());
    EXPECT_FALSE(rig.runner->WorkerRunning());
}

TEST(BatchRunner, TheToolSettingsReachTheEngineAsTheyAreWhenStartIsPressed) {
    config::ToolSettings settings(std::string("/nonexistent/kovformat.ini"));
    config::SettingValues& values = settings.Values();
    values.tokenName = "Line 3";
    values.soPin = "12345678";
    values.userPin = "1234";
    values.isoPath = "/srv/kov/kv7100.iso";
    values.soPinRetry = 10;
    {
        Rig rig(ParamsFromToolSettings(settings));
        rig.script.openResults = {1};
        ASSERT_EQ(rig.runner->OnStart({false, false, true}), StartResult::Started);
        values.userPin = "9999";  // a reload while the run goes on does not reach it
        ASSERT_TRUE(rig.presenter.WaitFor("ended"));
        ASSERT_EQ(rig.script.formats.size(), 1u);
        const FormatParams& sent = rig.script.formats[0];
        EXPECT_STREQ(sent.tokenLabel, "Line 3");
        EXPECT_STREQ(sent.soPin, "12345678");
        EXPECT_STREQ(sent.userPin, "1234");
        EXPECT_STREQ(sent.isoPath, "/srv/kov/kv7100.iso");
        EXPECT_EQ(sent.soPinRetry, 10);
        const uint32_t pki = sent.pkiInitialize;
        const uint32_t cdrom = sent.updateCdrom;
        EXPECT_EQ(pki, 1u);
        EXPECT_EQ(cdrom, 0u);
    }
    {
        // A PIN longer than its field is refused, never cut: nothing is loaded or started.
        values.userPin = std::string(260, '7');
        Rig rig(ParamsFromToolSettings(settings));
        EXPECT_EQ(rig.runner->OnStart({false, false, true}), StartResult::SettingsInvalid);
        EXPECT_EQ(rig.platform->LibraryLoads(), 0);
        EXPECT_TRUE(rig.script.Calls().empty());
    }
}

TEST(BatchRunner, StartThatCannotReachTheEngineLeavesTheOptionsAlone) {
    {
        Rig rig;
        rig.settingsValid = false;  // a value that does not fit its field
        EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::SettingsInvalid);
        EXPECT_EQ(rig.platform->LibraryLoads(), 0);
        EXPECT_TRUE(rig.presenter.Log().empty());
    }
    {
        Rig rig;
        rig.platform->libraries.clear();
        EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::EngineUnavailable);
        EXPECT_TRUE(rig.presenter.Log().empty());
    }
    {
        Rig rig;
        rig.script.initializeResult = 0;
        EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::InitializeFailed);
        rig.runner->OnDestroy();
        EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize"));  // no Finalize owed
        EXPECT_TRUE(rig.presenter.Log().empty());
    }
    {
        // The run's records cannot be opened: nothing is loaded or started either.
        Rig rig;
        std::vector<BatchOperations> asked;
        rig.runner->SetRecorderOpener(
            [&asked](const BatchOperations& operations) -> std::unique_ptr<RunRecorder> {
                asked.push_back(operations);
                return nullptr;
            });
        EXPECT_EQ(rig.runner->OnStart({false, false, true}), StartResult::RecordsUnavailable);
        EXPECT_THAT(asked, ElementsAre(BatchOperations{true, false}));
        EXPECT_EQ(rig.platform->LibraryLoads(), 0);
        EXPECT_TRUE(rig.presenter.Log().empty());
    }
    {
        Rig rig;
        rig.platform->threadCreationFails = true;
        EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::ThreadFailed);
        EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Finalize"));
        EXPECT_THAT(rig.presenter.Log(), ElementsAre("options off", "options on"));
    }
}

TEST(BatchRunner, OneTokenShowsItsResult) {
    struct Case {
        const char* what;
        bool pki;
        bool cdrom;
        int result;
        int range;
        std::vector<int> positions;  // every position set, in order
        std::string status;          // the last status line
        std::string counts;          // the last counts shown ("" = none)
        std::vector<int> messages;
    };
    const Case cases[] = {
        {"success, both",
         true,
         true,
         Success,
         130,
         {0, 130},
         "status 128 black",
         "counts 1/1/0",
         {}},
        {"success, PKI only",
         true,
         false,
         Success,
         10,
         {0, 10},
         "status 114 black",
         "counts 1/1/0",
         {}},
        {"success, CD-ROM only",
         false,
         true,
         Success,
         120,
         {0, 120},
         "status 129 black",
         "counts 1/1/0",
         {}},
        {"image update failed",
         true,
         true,
         ImageUpdateFailed,
         130,
         {0, 0},
         "status 113 red",
         "counts 1/0/1",
         {1049}},
        {"PKI failed",
         true,
         false,
         PkiInitFailed,
         10,
         {0, 0},
         "status 113 red",
         "counts 1/0/1",
         {1050}},
        {"failed", false, true, Failed, 120, {0, 0}, "status 113 red", "counts 1/0/1", {1051}},
        {"image file error",
         true,
         true,
         ImageFileError,
         130,
         {0, 0},
         "status 113 red",
         "counts 1/0/1",
         {1052}},
        {"unknown result", true, true, 42, 130, {0}, "status 123 black", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.script.openResults = {1};
        rig.script.formatResult = [&](int) { return c.result; };
        ASSERT_EQ(rig.runner->OnStart({false, c.cdrom, c.pki}), StartResult::Started);
        ASSERT_TRUE(rig.presenter.WaitFor("ended"));

        std::vector<int> positions;
        std::vector<int> messages;
        std::string status;
        std::string counts;
        for (const std::string& line : rig.presenter.Log()) {
            if (line.starts_with("pos ")) {
                positions.push_back(std::stoi(line.substr(4)));
            } else if (line.starts_with("message ")) {
                messages.push_back(std::stoi(line.substr(8)));
            } else if (line.starts_with("status ")) {
                status = line;
            } else if (line.starts_with("counts ")) {
                counts = line;
            }
        }
        EXPECT_TRUE(rig.presenter.Contains("range " + std::to_string(c.range) + "/2"));
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(messages, c.messages);
        const BatchCounts expected = c.counts.empty()      ? BatchCounts{}
                                     : c.result == Success ? BatchCounts{1, 1, 0}
                                                           : BatchCounts{1, 0, 1};
        EXPECT_EQ(rig.runner->Counts(), expected);

        // The engine got the builder's block with this run's operation flags.
        EXPECT_THAT(rig.builderCalls, ElementsAre(std::pair{c.pki, c.cdrom}));
        ASSERT_EQ(rig.script.formats.size(), 1u);
        EXPECT_STREQ(rig.script.formats[0].tokenLabel, "Station 7");
        const uint32_t pki = rig.script.formats[0].pkiInitialize;  // copied out of the packed block
        const uint32_t cdrom = rig.script.formats[0].updateCdrom;
        EXPECT_EQ(pki, c.pki ? 1u : 0u);
        EXPECT_EQ(cdrom, c.cdrom ? 1u : 0u);
        EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Open", "IsOpen", "Format"));
    }
}

// The serial a PKI initialisation wrote is read back for the record from the token
// formatted, waiting a little for another program that holds it; one that cannot be read
// is recorded as unknown, never as the serial the token had before its format.
TEST(BatchRunner, TheRecordCarriesTheSerialReadBackOrNone) {
    struct Case {
        const char* what;
        std::deque<std::string> afterFormat;  // the reads after the format
        std::optional<std::string> recorded;
    };
    const Case cases[] = {
        {"read at once", {"NEW"}, "NEW"},
        {"busy twice, then read", {"BUSY", "BUSY", "NEW"}, "NEW"},
        {"busy throughout", std::deque<std::string>(kReadBackTries, "BUSY"), std::nullopt},
        {"unreadable", {"FAIL"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.platform->libraries["/fake/bin/kovinit_SCSI.so"]["Station_GetFunctionList"] =
            reinterpret_cast<void*>(&FakeStationGetFunctionList);
        g_infoAnswers = c.afterFormat;
        g_infoAnswers.push_front("OLD");  // read before the format
        std::vector<FormatOutcome> stored;
        rig.runner->SetRecorderOpener(
            [&](const BatchOperations&) { return std::make_unique<MemoryRecorder>(stored); });
        rig.script.openResults = {1};
        ASSERT_EQ(rig.runner->OnStart({false, false, true}), StartResult::Started);
        ASSERT_TRUE(rig.presenter.WaitFor("ended"));
        rig.runner->OnDestroy();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].token.serial, "OLD");
        EXPECT_EQ(stored[0].serial, c.recorded);
    }
}

TEST(BatchRunner, ASuccessfulTokenReachesThePresenterInThisOrder) {
    Rig rig;
    rig.script.openResults = {1};
    ASSERT_EQ(rig.runner->OnStart(kOnce), StartResult::Started);
    ASSERT_TRUE(rig.presenter.WaitFor("ended"));
    EXPECT_THAT(rig.presenter.Log(),
                ElementsAreArray({"options off", "stop off", "timer start", "range 130/2", "pos 0",
                                  "status 123 black", "format started", "timer stop", "result 1",
                                  "pos 130", "status 128 black", "counts 1/1/0", "stop on",
                                  "stop on", "options on", "ended"}));
}

TEST(BatchRunner, NoTokenPresentEndsTheRunQuietly) {
    Rig rig;
    rig.script.openResults = {2, 2, 0};  // busy twice, then none
    ASSERT_EQ(rig.runner->OnStart(kOnce), StartResult::Started);
    ASSERT_TRUE(rig.presenter.WaitFor("ended"));
    EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Open", "Open", "Open"));
    EXPECT_THAT(rig.platform->Sleeps(), ElementsAre(500, 500));
    EXPECT_THAT(rig.presenter.Log(),
                ElementsAre("options off", "stop off", "stop on", "options on", "ended"));
}

TEST(BatchRunner, TheWorkerWaitsForTheOperatorToCloseTheMessage) {
    Rig rig;
    rig.presenter.autoAcknowledge = false;
    rig.script.openResults = {1};
    rig.script.formatResult = [](int) { return Failed; };
    ASSERT_EQ(rig.runner->OnStart(kOnce), StartResult::Started);
    ASSERT_TRUE(rig.presenter.WaitFor("message 1051"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rig.runner->Counts(), BatchCounts{});  // not counted while the box is open
    EXPECT_FALSE(rig.presenter.Contains("status 113 red"));
    EXPECT_TRUE(rig.runner->WorkerRunning());

    rig.runner->AcknowledgeMessage();
    ASSERT_TRUE(rig.presenter.WaitFor("ended"));
    EXPECT_EQ(rig.runner->Counts(), (BatchCounts{1, 0, 1}));
}

TEST(BatchRunner, AutoBatchFormatsEachArrivalAndShowsRemovals) {
    Rig rig;
    rig.script.openResults = {1, 1};
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    rig.script.PushEvent(TOKEN_EVENT_REMOVAL);
    rig.script.PushEvent(TOKEN_EVENT_ARRIVAL);
    ASSERT_TRUE(rig.presenter.WaitFor("counts 2/2/0"));
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.waiting == 1; }));
    // The arrival's token is the engine's current device: formatted without OpenFirstDevice,
    // which would pick the first token of the list, possibly the one just done.
    EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Open", "IsOpen", "Format", "Wait",
                                                "Wait", "IsOpen", "Format", "Wait"));
    // Removal: attach prompt and a pause; arrival: "Initializing" and the settle pause.
    EXPECT_THAT(rig.platform->Sleeps(), ElementsAre(500, 2000));
    EXPECT_TRUE(rig.presenter.Contains("status 113 black"));
}

TEST(BatchRunner, AnArrivalThatCannotBeOpenedIsAFailureAndNothingElseIsFormatted) {
    Rig rig;
    rig.script.openResults = {1};
    rig.script.deviceOpen = {1, 0};  // the present token, then an arrival left no device
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    rig.script.PushEvent(TOKEN_EVENT_ARRIVAL);
    ASSERT_TRUE(rig.presenter.WaitFor("counts 2/1/1"));
    ASSERT_TRUE(rig.WaitForWaiter());
    EXPECT_THAT(rig.script.Calls(),
                ElementsAre("Initialize", "Open", "IsOpen", "Format", "Wait", "IsOpen", "Wait"));
    EXPECT_TRUE(rig.presenter.Contains("message 1051"));  // "Inter error"
    EXPECT_TRUE(rig.presenter.Contains("result 0"));
    EXPECT_EQ(rig.presenter.Tokens().size(), 2u);
    EXPECT_EQ(rig.presenter.Tokens().back(), FormattedToken{});  // the engine named none
}

TEST(BatchRunner, StopOrHidingWhileWaitingEndsTheRunAfterTheNextEvent) {
    struct Case {
        const char* what;
        bool hide;  // hide the page instead of pressing Stop
        int event;
    };
    const Case cases[] = {{"Stop, arrival", false, TOKEN_EVENT_ARRIVAL},
                          {"Stop, removal", false, TOKEN_EVENT_REMOVAL},
                          {"hidden, arrival", true, TOKEN_EVENT_ARRIVAL},
                          {"hidden, removal", true, TOKEN_EVENT_REMOVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
        ASSERT_TRUE(rig.WaitForWaiter());
        if (c.hide) {
            rig.runner->OnPageHidden();
        } else {
            rig.runner->OnStop();
            EXPECT_TRUE(rig.presenter.Contains("status 107 unchanged"));
        }
        EXPECT_FALSE(rig.runner->AutoBatch());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(rig.runner->WorkerRunning());  // still blocked in the engine

        rig.script.PushEvent(c.event);
        ASSERT_TRUE(rig.presenter.WaitFor("ended"));
        // Nothing more is opened or formatted, and the engine is not finalised by this.
        EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Open", "Wait"));
        // A removal still prompts for a token.
        EXPECT_EQ(rig.presenter.Contains("status 113 black"), c.event == TOKEN_EVENT_REMOVAL);
        EXPECT_FALSE(rig.presenter.Contains("status 123 black"));
    }
}

TEST(BatchRunner, AShowingPageResetsTheCountsAndAWaitingRunResumes) {
    Rig rig;
    rig.script.openResults = {1, 1};
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    rig.runner->OnPageHidden();
    rig.runner->OnPageShown();
    EXPECT_EQ(rig.runner->Counts(), BatchCounts{});
    EXPECT_TRUE(rig.presenter.Contains("counts 0/0/0"));
    EXPECT_TRUE(rig.presenter.Contains("status 107 black"));
    rig.runner->SetAutoBatch(true);  // BatchFormat=1 in the file
    rig.script.PushEvent(TOKEN_EVENT_ARRIVAL);
    ASSERT_TRUE(rig.presenter.WaitFor("counts 1/1/0", 2));  // once before the reset
    EXPECT_EQ(rig.runner->Counts(), (BatchCounts{1, 1, 0}));
}

TEST(BatchRunner, StartWhileAWorkerWaitsFinalizesAndStartsANewOne) {
    Rig rig;
    rig.script.openResults = {0};  // no token at Start, then one arrives
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    rig.script.PushEvent(TOKEN_EVENT_ARRIVAL);
    ASSERT_TRUE(rig.presenter.WaitFor("counts 1/1/0"));
    ASSERT_TRUE(rig.WaitForWaiter());

    // Finalize wakes the old worker with the last event (an arrival) again; it must not
    // act on it.
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());  // the new worker waits in turn
    EXPECT_THAT(rig.script.Calls(), ElementsAre("Initialize", "Open", "Wait", "IsOpen", "Format",
                                                "Wait", "Finalize", "Initialize", "Open", "Wait"));
    EXPECT_EQ(rig.platform->LibraryLoads(), 1);  // the library stays loaded between runs
    EXPECT_EQ(rig.presenter.CountOf("status 123 black"), 2);  // arrival, then formatting
    EXPECT_EQ(rig.presenter.CountOf("event 1"), 1);
}

TEST(BatchRunner, AWorkerStoppedBeforeItBeganDoesNotTouchTheEngine) {
    Rig rig;
    auto& platform = static_cast<PacedPlatform&>(*rig.platform);
    platform.HoldNextThread();
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    // The second Start finalises the engine while the first worker has not begun; the
    // worker is let go once Finalize has been called.
    std::thread release([&] {
        rig.script.WaitFor([&] { return rig.script.finalizeGeneration == 1; });
        platform.ReleaseHeldThread();
    });
    EXPECT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    release.join();
    ASSERT_TRUE(rig.WaitForWaiter());
    EXPECT_THAT(rig.script.Calls(),
                ElementsAre("Initialize", "Finalize", "Initialize", "Open", "Wait"));
}

TEST(BatchRunner, AFinalizeBeforeTheWaitBeganIsRepeated) {
    Rig rig;
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    rig.script.finalizeWakesLost = 1;  // as if Finalize ran just before the wait began
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    EXPECT_EQ(rig.script.Count("Finalize"), 2);
    EXPECT_EQ(rig.script.Count("Initialize"), 2);
}

TEST(BatchRunner, StopWorkerGivesUpWhileTheWorkerFormats) {
    Rig rig;
    rig.script.openResults = {1};
    rig.script.formatGate = true;
    ASSERT_EQ(rig.runner->OnStart(kOnce), StartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.insideFormat; }));

    EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::WorkerBusy);
    EXPECT_EQ(rig.script.Count("Finalize"), 0);  // never under a running FormatToken
    EXPECT_EQ(rig.script.Count("Initialize"), 1);
    EXPECT_EQ(rig.platform->Sleeps(), std::vector<uint32_t>(50, 100));

    rig.script.OpenGate();
    ASSERT_TRUE(rig.presenter.WaitFor("ended"));
    EXPECT_EQ(rig.runner->OnStart(kOnce), StartResult::Started);
    EXPECT_EQ(rig.script.Count("Finalize"), 1);
    EXPECT_EQ(rig.script.Count("Initialize"), 2);
}

TEST(BatchRunner, DestroyWhileWaitingFinalizesThenFreesTheLibrary) {
    Rig rig;
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.WaitForWaiter());
    const auto before = rig.presenter.Log();

    rig.runner->OnDestroy();
    EXPECT_FALSE(rig.runner->WorkerRunning());
    EXPECT_EQ(rig.script.Count("Finalize"), 1);
    EXPECT_EQ(rig.platform->LibraryUnloads(), 1);
    EXPECT_EQ(rig.platform->Sleeps().back(), 1000u);
    EXPECT_EQ(rig.presenter.Log(), before);  // the worker ended without touching the page
    rig.runner.reset();
    EXPECT_EQ(rig.script.Count("Finalize"), 1);
}

TEST(BatchRunner, DestroyDuringFormatKeepsTheLibraryUntilTheWorkerIsDone) {
    Rig rig;
    rig.presenter.autoAcknowledge = false;  // nobody answers messages any more
    rig.script.openResults = {1};
    rig.script.formatGate = true;
    rig.script.formatResult = [](int) { return Failed; };
    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor([&] { return rig.script.insideFormat; }));
    const auto before = rig.presenter.Log();

    rig.runner->OnDestroy();
    EXPECT_EQ(rig.platform->LibraryUnloads(), 0);  // a worker still runs in it
    EXPECT_EQ(rig.script.Count("Finalize"), 0);

    rig.script.OpenGate();
    rig.runner.reset();  // joins the worker, then finalises and frees
    EXPECT_THAT(rig.script.Calls(),
                ElementsAre("Initialize", "Open", "IsOpen", "Format", "Finalize"));
    EXPECT_EQ(rig.platform->LibraryUnloads(), 1);
    EXPECT_EQ(rig.presenter.Log(), before);  // no message raised for a page that is gone
}

int ThreadCount() {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    return error ? -1
                 : static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

TEST(BatchRunner, TenThousandTokensInAutoModeAreCountedExactly) {
    constexpr int kTokens = 10000;
    // A sanitizer runtime (TSan) starts a helper thread with the process's first thread:
    // let that happen before counting.
    std::thread([] {}).join();
    const int threadsBefore = ThreadCount();
    Rig rig;
    rig.presenter.keepLog = false;
    rig.script.defaultOpen = 1;
    rig.script.formatResult = [](int index) {
        // 42: a result the engine does not define, shown and counted nowhere.
        return index % 7 == 3    ? PkiInitFailed
               : index % 11 == 5 ? 42
               : index % 13 == 4 ? ImageFileError
                                 : Success;
    };
    for (int i = 1; i < kTokens; ++i) {
        rig.script.events.push_back(TOKEN_EVENT_ARRIVAL);
    }
    int failures = 0;
    int uncounted = 0;
    for (int i = 0; i < kTokens; ++i) {
        uncounted += i % 7 != 3 && i % 11 == 5;
        failures += i % 7 == 3 || (i % 11 != 5 && i % 13 == 4);
    }

    ASSERT_EQ(rig.runner->OnStart(kAuto), StartResult::Started);
    ASSERT_TRUE(rig.script.WaitFor(
        [&] { return rig.script.formats.size() == kTokens && rig.script.waiting == 1; }));
    EXPECT_EQ(rig.runner->Counts(),
              (BatchCounts{kTokens - uncounted, kTokens - uncounted - failures, failures}));

    rig.runner->OnStop();
    rig.script.PushEvent(TOKEN_EVENT_REMOVAL);
    ASSERT_TRUE(rig.presenter.WaitFor("ended"));
    EXPECT_TRUE(rig.runner->StopWorker());
    EXPECT_FALSE(rig.runner->WorkerRunning());
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace kov::batch
