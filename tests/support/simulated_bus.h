// A running `kovsim serve` daemon for end-to-end tests: started in a fresh bus directory,
// driven with the kovsim client commands, stopped (SIGTERM) and cleaned up on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kov::testing {

class SimulatedBus {
  public:
    // kovsimPath: the built kovsim program. Starts the daemon with extraServeArgs and waits
    // (up to 10 s) until it answers `kovsim list`. Ready() tells whether it came up.
    explicit SimulatedBus(std::string kovsimPath, std::vector<std::string> extraServeArgs = {});
    ~SimulatedBus();
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Directory() const { return directory_; }

    // `kovsim plug --bus DIR args...`: the new device's id, or nullopt.
    std::optional<uint32_t> Plug(const std::vector<std::string>& args = {});
    bool Unplug(uint32_t id);
    bool UnplugAll();
    // `kovsim dump --bus DIR ID` parsed; a null json when it fails.
    nlohmann::json Dump(uint32_t id);
    // `kovsim list --bus DIR` lines.
    std::vector<std::string> List();

    // Runs `kovsim <args>` and returns (exit status, standard output).
    std::pair<int, std::string> Run(const std::vector<std::string>& args);

  private:
    std::string kovsim_;
    std::string directory_;
    pid_t daemon_ = -1;
    bool ready_ = false;
};

}  // namespace kov::testing
