// A simulated bus for the device tests: `kovsim serve` in a temporary directory, with
// plug and unplug through the `kovsim` command line, as an operator would do it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "linux/lock_file.h"

namespace kov::testing {

class SimBus : public ::testing::Test {
  protected:
    // Starts the bus with the given `kovsim serve` options; waits (real time: another
    // process is starting) until its control socket exists.
    void StartBus(std::vector<std::string> options) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovbus-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::vector<std::string> argv = {KOVSIM_PATH, "serve", "--bus", dir.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        daemon = ChildProcess::Start(argv);
        ASSERT_NE(daemon, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir / "control.sock")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kovsim serve did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void TearDown() override {
        if (daemon) {
            daemon->Signal(SIGTERM);
            daemon->Wait();
        }
        for (const auto& name : lockNames) {
            std::filesystem::remove(std::filesystem::path("/dev/shm") /
                                    platform::linux_backend::LockFileName(name));
        }
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    // `kovsim plug --bus DIR [options]`: the new token's id, 0 on failure.
    uint32_t Plug(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {KOVSIM_PATH, "plug", "--bus", dir.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto plug = ChildProcess::Start(argv);
        std::string line;
        if (!plug || !plug->ReadLine(line) || plug->Wait() != 0) {
            return 0;
        }
        return static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    }

    bool Unplug(uint32_t id) {
        auto unplug =
            ChildProcess::Start({KOVSIM_PATH, "unplug", "--bus", dir.string(), std::to_string(id)});
        return unplug && unplug->Wait() == 0;
    }

    std::filesystem::path dir;
    std::unique_ptr<ChildProcess> daemon;
    std::vector<std::string> lockNames;  // lock files to remove from /dev/shm at the end
};

}  // namespace kov::testing
