#include "watch_command.h"

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "interrupt.h"
#include "text_escape.h"
#include "token_directory.h"

namespace kov::cli {
namespace {

// How long the receiver may take to become ready, and to end after Quit.
constexpr std::chrono::seconds kReceiverTimeout{10};

// Prints the tokens among the drives the platform reports arriving and leaving. The
// directory is shared by the monitor thread and the main thread's first scan: one lock
// guards it and the output.
class WatchPrinter final : public platform::HotplugSink {
  public:
    WatchPrinter(TokenDirectory& directory, bool json) : directory_(directory), json_(json) {}

    // Main thread: adds and prints the tokens present. false when the drives could not be
    // listed.
    bool ScanPresent() {
        std::lock_guard lock(mutex_);
        const bool listed = directory_.Scan();
        for (const TokenDevice& token : directory_.Tokens()) {
            Print("present", token.name, token.path);
        }
        return listed;
    }

    // Monitor thread.
    void OnArrival(const std::string& devicePath) override {
        std::lock_guard lock(mutex_);
        if (const auto name = directory_.Arrived(devicePath)) {
            Print("arrival", *name, devicePath);
        }
    }
    void OnRemoval(const std::string& devicePath) override {
        std::lock_guard lock(mutex_);
        if (const auto name = directory_.Removed(devicePath)) {
            Print("removal", *name, devicePath);
        }
    }

  private:
    void Print(const char* event, const std::string& name, const std::string& path) {
        if (json_) {
            std::cout << nlohmann::json{{"event", event},
                                        {"token", name},
                                        {"path", EscapeBytes(path, false)}}
                             .dump()
                      << std::endl;
        } else {
            std::cout << event << "\t" << name << "\t" << EscapeBytes(path, true) << std::endl;
        }
    }

    TokenDirectory& directory_;
    bool json_;
    std::mutex mutex_;
};

// Asks the receiver to end and waits (bounded) for its thread; ends it by force after.
void StopReceiver(platform::HotplugReceiver& receiver, platform::PlatformThread& thread) {
    receiver.Quit();
    const auto deadline = std::chrono::steady_clock::now() + kReceiverTimeout;
    while (!thread.Finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!thread.Finished()) {
        thread.Terminate();
    }
}

int RunWatch(bool json) {
    InterruptCatcher interrupts;  // before the receiver's thread starts
    platform::Platform platform = platform::ActivePlatform();
    TokenDirectory directory(platform);
    WatchPrinter printer(directory, json);

    std::shared_ptr<platform::HotplugReceiver> receiver = platform.bus.CreateHotplugReceiver();
    if (!receiver) {
        std::cerr << "kovctl watch: hot-plug notifications are not available\n";
        return EXIT_FAILED;
    }
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> isReady = ready->get_future();
    std::unique_ptr<platform::PlatformThread> thread = platform.host.StartThread(
        [receiver, ready, &printer] { receiver->Run(printer, [ready] { ready->set_value(); }); });
    if (!thread) {
        std::cerr << "kovctl watch: no thread for the hot-plug notifications\n";
        return EXIT_FAILED;
    }
    // The tokens already present are listed once the receiver watches, so that none
    // arriving in between is missed (the directory adds a path only once).
    const auto until = std::chrono::steady_clock::now() + kReceiverTimeout;
    while (isReady.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (thread->Finished() || std::chrono::steady_clock::now() > until) {
            std::cerr << "kovctl watch: hot-plug notifications could not be started\n";
            StopReceiver(*receiver, *thread);
            return EXIT_FAILED;
        }
    }
    int status = EXIT_OK;
    if (!printer.ScanPresent()) {
        std::cerr << "kovctl watch: the CD-ROM drives could not be listed\n";
        status = EXIT_FAILED;
    }
    while (status == EXIT_OK && !interrupts.Wait(std::chrono::milliseconds(200))) {
        if (thread->Finished()) {
            std::cerr << "kovctl watch: the hot-plug notifications stopped\n";
            status = EXIT_FAILED;
        }
    }
    StopReceiver(*receiver, *thread);
    return status;
}

}  // namespace

void RegisterWatchCommand(CLI::App& app, CommandAction& action) {
    auto json = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(
        "watch",
        "Print the tokens present, then token arrivals and removals as they happen, until "
        "Ctrl-C");
    sub->add_flag("--json", *json, "One JSON object per event");
    sub->footer(EXIT_CODES_HELP);
    sub->callback([json, &action] { action = [json] { return RunWatch(*json); }; });
}

}  // namespace kov::cli
