// Load: the batch runner in auto mode over a fast fake engine that serves 10 000 tokens
// one after another, every seventh failing. The counts must come out exact, every token
// must be formatted once, and when the run is over no worker thread may be left (the
// leak check is LeakSanitizer's, in the ASan pass of `make test`).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "batch_runner.h"
#include "library_file_name.h"
#include "support/fake_platform.h"

namespace kov::batch {
namespace {

constexpr int kTokens = 10000;

bool FailsAt(int index) {
    return index % 7 == 6;
}

// The fake engine: the first token is present when the run starts; each wait after a
// format reports the next token's arrival until all have come, then blocks until
// Finalize wakes it (reporting the last event again, as the engine does).
struct FastEngine {
    std::mutex mutex;
    std::condition_variable changed;
    int formats = 0;
    int arrivals = 0;
    int finalizeGeneration = 0;
    bool open = false;
    int doubleOpens = 0;  // a device opened while the last was never formatted
};
FastEngine* g_engine = nullptr;

extern "C" {
int LoadInitialize() {
    return 1;
}
int LoadFinalize() {
    std::lock_guard lock(g_engine->mutex);
    ++g_engine->finalizeGeneration;
    g_engine->changed.notify_all();
    return 1;
}
int LoadFormatToken(FormatParams) {
    std::lock_guard lock(g_engine->mutex);
    g_engine->open = false;
    const int index = g_engine->formats++;
    g_engine->changed.notify_all();
    return FailsAt(index) ? PkiInitFailed : Success;
}
int LoadWaitDeviceChange() {
    std::unique_lock lock(g_engine->mutex);
    if (g_engine->arrivals < kTokens - 1) {
        ++g_engine->arrivals;
        return TOKEN_EVENT_ARRIVAL;
    }
    const int generation = g_engine->finalizeGeneration;
    g_engine->changed.wait(lock, [&] { return g_engine->finalizeGeneration != generation; });
    return TOKEN_EVENT_ARRIVAL;
}
int LoadOpenFirstDevice() {
    std::lock_guard lock(g_engine->mutex);
    if (g_engine->formats + 0 >= kTokens) {
        return 0;  // no token left on the bus
    }
    g_engine->doubleOpens += g_engine->open ? 1 : 0;
    g_engine->open = true;
    return 1;
}
InitFunctionList g_loadTable = {
    LoadInitialize,       LoadFinalize,        nullptr, LoadFormatToken, nullptr, nullptr,
    LoadWaitDeviceChange, LoadOpenFirstDevice, nullptr};
int LoadGetFunctionList(InitFunctionList** out) {
    *out = &g_loadTable;
    return 1;
}
}

// Counts what the page would show; answers every error message at once (nobody reads
// them in a load test).
class CountingPresenter final : public BatchPresenter {
  public:
    CBatchRunner* runner = nullptr;
    void ShowStatus(int, StatusColour) override {}
    void ShowCounts(const BatchCounts& counts) override {
        std::lock_guard lock(mutex_);
        shown_ = counts;
    }
    void SetProgressRange(int, int) override {}
    void SetProgressPosition(int) override {}
    void StartOperationTimer() override {}
    void StopOperationTimer() override {}
    void SetOptionsEnabled(bool) override {}
    void SetStopEnabled(bool) override {}
    void RaiseErrorMessage(int) override {
        ++messages_;
        runner->AcknowledgeMessage();
    }
    BatchCounts Shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    int Messages() const { return messages_; }

  private:
    std::mutex mutex_;
    BatchCounts shown_;
    int messages_ = 0;  // the worker alone raises messages
};

// The fake clock for the worker (its 2 s settle pause per token costs nothing); the test
// thread's pauses (StopWorker's polls) take a tenth of their time for real, so that the
// worker can end while they run.
class LoadPlatform final : public testing::FakePlatform {
  public:
    void Sleep(uint32_t ms) override {
        FakePlatform::Sleep(ms);
        if (std::this_thread::get_id() == test_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
        }
    }

  private:
    std::thread::id test_ = std::this_thread::get_id();
};

size_t ThreadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST(BatchLoad, TenThousandTokensInAutoModeCountExactlyAndLeaveNoThread) {
    // A sanitizer runtime starts its own helper thread with the first thread of the
    // process: let that happen before counting.
    std::thread([] {}).join();
    const size_t threadsBefore = ThreadsOfThisProcess();
    FastEngine engine;
    g_engine = &engine;
    LoadPlatform platform;
    platform.libraries["/fake/bin/" + PlatformLibraryFileName(kEngineFileName)]
                      ["Init_GetFunctionList"] = reinterpret_cast<void*>(&LoadGetFunctionList);
    CountingPresenter presenter;
    {
        CBatchRunner runner(
            presenter, [](bool, bool) { return std::optional<FormatParams>(FormatParams{}); },
            platform);
        presenter.runner = &runner;
        ASSERT_EQ(runner.OnStart({true, true, true}), StartResult::Started);
        {
            std::unique_lock lock(engine.mutex);
            ASSERT_TRUE(engine.changed.wait_for(lock, std::chrono::seconds(120),
                                                [&] { return engine.formats == kTokens; }));
        }
        // The last result is counted after FormatToken returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runner.Counts().total != kTokens && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runner.OnStop();
        EXPECT_TRUE(runner.StopWorker());
        EXPECT_FALSE(runner.WorkerRunning());

        int failures = 0;
        for (int i = 0; i < kTokens; ++i) {
            failures += FailsAt(i) ? 1 : 0;
        }
        const BatchCounts expected{kTokens, kTokens - failures, failures};
        EXPECT_EQ(runner.Counts(), expected);
        EXPECT_EQ(presenter.Shown(), expected);
        EXPECT_EQ(presenter.Messages(), failures);
        EXPECT_EQ(engine.formats, kTokens);
        EXPECT_EQ(engine.doubleOpens, 0);
        runner.OnDestroy();
    }
    g_engine = nullptr;
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
}

}  // namespace
}  // namespace kov::batch
