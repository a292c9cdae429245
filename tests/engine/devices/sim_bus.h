// A simulated bus for the device tests: a kovsim daemon in a temporary directory, with
// plug and unplug through the `kovsim` command line, as an operator would do it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "linux/lock_file.h"
#include "support/child_process.h"
#include "support/simulated_bus.h"

namespace kov::testing {

class SimBus : public ::testing::Test {
  protected:
    // Starts the bus with the given `kovsim serve` options.
    void StartBus(std::vector<std::string> options) {
        bus = std::make_unique<SimulatedBus>(KOVSIM_PATH, std::move(options));
        ASSERT_TRUE(bus->Ready()) << "kovsim serve did not start";
        dir = bus->Directory();
    }

    void TearDown() override {
        bus.reset();
        for (const auto& name : lockNames) {
            std::filesystem::remove(std::filesystem::path("/dev/shm") /
                                    platform::linux_backend::LockFileName(name));
        }
    }

    // `kovsim plug --bus DIR [options]`: the new token's id, 0 on failure.
    uint32_t Plug(std::vector<std::string> options = {}) { return bus->Plug(options).value_or(0); }
    bool Unplug(uint32_t id) { return bus->Unplug(id); }

    std::filesystem::path dir;
    std::unique_ptr<SimulatedBus> bus;
    std::vector<std::string> lockNames;  // lock files to remove from /dev/shm at the end
};

}  // namespace kov::testing
