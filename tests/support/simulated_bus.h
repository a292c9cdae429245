// A running `kovsim serve` daemon for end-to-end tests: started in a fresh bus directory,
// driven with the kovsim client commands, stopped (SIGTERM) and cleaned up on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kov::testing {

// Runs argv (argv[0] a program path) and returns (exit status or -1, standard output);
// standard error goes to the test's log.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv);

class SimulatedBus {
  public:
    // kovsimPath: the built kovsim program. Starts the daemon with extraServeArgs in
    // directory (a fresh temporary one when empty) and waits (up to 10 s) until it answers
    // `kovsim list`. Ready() tells whether it came up. The directory is removed at the end.
    explicit SimulatedBus(std::string kovsimPath, std::vector<std::string> extraServeArgs = {},
                          std::string directory = "");
    ~SimulatedBus();

    // Starts the daemon again in the same directory (after Stop()); true once it answers.
    bool Start(const std::vector<std::string>& extraServeArgs);
    // Sends SIGTERM and returns the daemon's exit status (-1 when it did not exit normally
    // or was not running).
    int Stop();
    // Whether the daemon process still runs (a refused start ends it at once).
    bool Running();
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
