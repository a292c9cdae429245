// One simulated bus and the engine library loaded with dlopen, as the front ends load it,
// for a whole test program: the engine picks its platform once per process, on first use,
// which comes after the bus is announced in KOVINIT_SIMBUS.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "kovinit.h"
#include "kovstation.h"
#include "support/simulated_bus_environment.h"

namespace kov::testing {

class EngineLibraryEnvironment : public SimulatedBusEnvironment {
  public:
    // kovsimPath: the built kovsim; libraryPath: the built engine library.
    EngineLibraryEnvironment(std::string kovsimPath, std::string libraryPath)
        : SimulatedBusEnvironment(std::move(kovsimPath)), libraryPath_(std::move(libraryPath)) {}

    // Starts the bus, loads the library and takes both of its tables (a fatal failure when
    // any of it fails).
    void SetUp() override {
        SimulatedBusEnvironment::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        library_ = dlopen(libraryPath_.c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto getInit =
            reinterpret_cast<Init_GetFunctionList_t>(dlsym(library_, "Init_GetFunctionList"));
        auto getStation =
            reinterpret_cast<Station_GetFunctionList_t>(dlsym(library_, "Station_GetFunctionList"));
        ASSERT_NE(getInit, nullptr);
        ASSERT_NE(getStation, nullptr);
        ASSERT_EQ(getInit(&nineSlot_), 1);
        ASSERT_EQ(getStation(&station_), 1);
    }
    void TearDown() override {
        if (library_ != nullptr) {
            dlclose(library_);
        }
        SimulatedBusEnvironment::TearDown();
    }

    // The tables of the loaded library; valid between SetUp and TearDown.
    static InitFunctionList& NineSlot() { return *nineSlot_; }
    static const KovStationFunctionList& Station() { return *station_; }

  private:
    std::string libraryPath_;
    static inline void* library_ = nullptr;
    static inline InitFunctionList* nineSlot_ = nullptr;
    static inline const KovStationFunctionList* station_ = nullptr;
};

}  // namespace kov::testing
