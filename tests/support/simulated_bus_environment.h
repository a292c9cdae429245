// One simulated bus for a whole test program: a kovsim daemon started before the first
// test, announced in KOVINIT_SIMBUS, stopped after the last. The platform backend is chosen
// once per process from KOVINIT_SIMBUS, by the test program and by the engine library
// alike, on their first use, which comes after SetUp.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/simulated_bus.h"

namespace kov::testing {

class SimulatedBusEnvironment : public ::testing::Environment {
  public:
    // kovsimPath: the built kovsim program.
    explicit SimulatedBusEnvironment(std::string kovsimPath) : kovsim_(std::move(kovsimPath)) {}

    // Starts the daemon (a fatal failure when it does not come up) and sets KOVINIT_SIMBUS
    // to its directory.
    void SetUp() override;
    // Stops the daemon and removes its directory.
    void TearDown() override;

    // The running bus; nullptr before SetUp and after TearDown.
    static SimulatedBus* Bus() { return bus_.get(); }

  private:
    std::string kovsim_;
    static inline std::unique_ptr<SimulatedBus> bus_;
};

}  // namespace kov::testing
