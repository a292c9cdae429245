/*
 * SetUp exports the directory only after Ready() passes, since a failed ASSERT_TRUE returns early;
 * TearDown destroys the bus, stopping it.
 */
#include "support/simulated_bus_environment.h"

#include <cstdlib>

namespace kov::testing {

void SimulatedBusEnvironment::SetUp() {
    bus_ = std::make_unique<SimulatedBus>(kovsim_);
    ASSERT_TRUE(bus_->Ready()) << "kovsim did not come up";
    setenv("KOVINIT_SIMBUS", bus_->Directory().c_str(), 1);
}

void SimulatedBusEnvironment::TearDown() {
    bus_.reset();
}

}  // namespace kov::testing
