/*
 * Spawns kovsim processes with posix_spawn. RunProgram runs one client command and collects its
 * standard output through a pipe. SimulatedBus keeps one `serve` daemon whose pid lives in
 * daemon_: Start polls `list` until it answers, Running reaps it once it exits, and Stop signals
 * and reaps it. Every client call goes through Run.
 */
#include "support/simulated_bus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

// Passed to posix_spawn so each child inherits this process's environment, KOVINIT_SIMBUS
// included.
extern char** environ;

namespace kov::testing {

std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {-1, ""};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and its copy of the read end is
    // closed so only this process reads.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never see end-of-file
    // and the loop would block.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    // Checked only after the pipe is drained and closed, so both descriptors are released on a
    // failed spawn too.
    if (spawned != 0) {
        return {-1, ""};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

SimulatedBus::SimulatedBus(std::string kovsimPath, std::vector<std::string> extraServeArgs,
                           std::string directory)
    : kovsim_(std::move(kovsimPath)), directory_(std::move(directory)) {
    if (directory_.empty()) {
        char pattern[] = "/tmp/kovbus.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        directory_ = pattern;
    }
    Start(extraServeArgs);
}

bool SimulatedBus::Start(const std::vector<std::string>& extraServeArgs) {
    ready_ = false;
    std::vector<std::string> argv = {kovsim_, "serve", "--bus", directory_};
    argv.insert(argv.end(), extraServeArgs.begin(), extraServeArgs.end());
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    if (posix_spawn(&daemon_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        daemon_ = -1;
        return false;
    }
    // Up to 200 polls 50 ms apart, about 10 s; stops early once `list` exits 0, or when the daemon
    // has already exited.
    for (int i = 0; i < 200 && !ready_ && Running(); ++i) {
        ready_ = Run({"list"}).first == 0;
        if (!ready_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return ready_;
}

int SimulatedBus::Stop() {
    // Covers a daemon never spawned and one already reaped by Running.
    if (daemon_ <= 0) {
        return -1;
    }
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
    daemon_ = -1;
    ready_ = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SimulatedBus::Running() {
    int status = 0;
    // WNOHANG reaps an exited daemon without blocking; forgetting its pid keeps Stop from
    // signalling or waiting on it.
    if (daemon_ > 0 && waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
    }
    return daemon_ > 0;
}

SimulatedBus::~SimulatedBus() {
    Stop();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::pair<int, std::string> SimulatedBus::Run(const std::vector<std::string>& args) {
    // args.at(0) is the subcommand and throws on an empty list; `--bus DIR` follows it, then the
    // remaining arguments.
    std::vector<std::string> argv = {kovsim_, args.at(0), "--bus", directory_};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return RunProgram(argv);
}

std::optional<uint32_t> SimulatedBus::Plug(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"plug"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = Run(command);
    if (status != 0) {
        return std::nullopt;
    }
    // The leading decimal digits of the output are the id; output without them gives 0.
    return static_cast<uint32_t>(std::strtoul(output.c_str(), nullptr, 10));
}

bool SimulatedBus::Unplug(uint32_t id) {
    return Run({"unplug", std::to_string(id)}).first == 0;
}

bool SimulatedBus::UnplugAll() {
    return Run({"unplug", "--all"}).first == 0;
}

nlohmann::json SimulatedBus::Dump(uint32_t id) {
    const auto [status, output] = Run({"dump", std::to_string(id)});
    if (status != 0) {
        return nullptr;
    }
    return nlohmann::json::parse(output, nullptr, false);
}

std::vector<std::string> SimulatedBus::List() {
    std::vector<std::string> lines;
    std::istringstream in(Run({"list"}).second);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace kov::testing
