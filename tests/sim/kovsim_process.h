// Runs the built kovsim for integration tests: a bus daemon in a fresh temporary directory
// (short, so socket paths fit), and one-shot client commands with their output.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kov::sim::testing {

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs kovsim with args (each quoted for the shell); standard error is discarded.
inline CommandResult RunKovsim(const std::vector<std::string>& args) {
    std::string command = "'" KOVSIM_PATH "'";
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    command += " 2>/dev/null";
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string MakeTempDir(const char* pattern = "/tmp/kovsim-XXXXXX") {
    std::string dir = pattern;
    if (mkdtemp(dir.data()) == nullptr) {
        return "";
    }
    return dir;
}

// A `kovsim serve` process on its own bus directory, stopped with SIGTERM on destruction.
class KovsimBus {
  public:
    explicit KovsimBus(std::vector<std::string> extraArgs, std::string dir = MakeTempDir())
        : dir_(std::move(dir)) {
        Start(std::move(extraArgs));
    }
    ~KovsimBus() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void Start(std::vector<std::string> extraArgs) {
        std::vector<std::string> args = {KOVSIM_PATH, "serve", "--bus", dir_};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The control socket appears once the bus serves (it is renamed into place).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(dir_ + "/control.sock") &&
               std::chrono::steady_clock::now() < deadline && Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends SIGTERM and returns the exit code (-1 when it did not exit normally).
    int Stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Running() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // already ended (for example refused to start)
        }
        return pid_ > 0;
    }

    const std::string& Dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace kov::sim::testing
