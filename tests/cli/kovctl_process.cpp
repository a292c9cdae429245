/*
 * Runs kovctl as a child process through posix_spawn, with its stdout and stderr sent to numbered
 * files in an output directory and its stdin read from /dev/null. KOVINIT_SIMBUS in the child is
 * set to the given bus, or left out when the bus is empty. Callers read output by rereading the
 * files, which lets WaitForOutput poll a running child. Reaped, Wait, the destructor and Signal
 * share pid_, where -1 means the spawn failed or the child was already reaped. RunKovctl combines
 * a spawn, a Wait and both reads.
 */
#include "kovctl_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kov::testing {
namespace {

// Reads the whole file as bytes on each call, so repeated calls see output that is still growing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

KovctlProcess::KovctlProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& bus, const std::string& outputDirectory) {
    // The static atomic counter gives each spawned process its own file names within the test
    // binary, even when processes are spawned from several threads.
    static std::atomic<int> serial{0};
    const std::string stem = outputDirectory + "/kovctl." + std::to_string(++serial);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";

    std::vector<std::string> environment;
    // Any inherited KOVINIT_SIMBUS is dropped, so only the bus argument decides what the child
    // sees.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("KOVINIT_SIMBUS=", 0) != 0) {
            environment.emplace_back(*e);
        }
    }
    if (!bus.empty()) {
        environment.push_back("KOVINIT_SIMBUS=" + bus);
    }
    // envp and argp point into the strings of environment and argv, which stay alive until
    // posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The program is both argv[0] and the spawned path; posix_spawn does not search PATH, so it
    // must be a usable path.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC makes the files start empty, so earlier contents can't satisfy WaitForOutput.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // On failure pid_ becomes -1, so Signal and the destructor do nothing and Reaped reports true.
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

KovctlProcess::~KovctlProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Waiting after SIGKILL collects the child so it does not stay a zombie.
        waitpid(pid_, nullptr, 0);
    }
}

// Polls every 20 ms until the deadline and returns false on timeout.
bool KovctlProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Out().find(text) != std::string::npos) {
            return true;
        }
        if (Reaped()) {
            // The child may have written its last output after the previous read, so the file is
            // checked once more after it exits.
            return Out().find(text) != std::string::npos;  // one last look
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void KovctlProcess::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

bool KovctlProcess::Reaped() {
    if (pid_ <= 0) {
        return true;
    }
    int status = 0;
    // WNOHANG keeps this from blocking, and any result other than the child's pid counts as still
    // running.
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return false;
    }
    pid_ = -1;
    // A child that ended by a signal gets exit code -1.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

int KovctlProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reaped()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // On timeout the child is killed and reaped, and -1 is returned, which looks the same
            // as a child that died by a signal.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitCode_;
}

std::string KovctlProcess::Out() const {
    return ReadFile(outPath_);
}

std::string KovctlProcess::Err() const {
    return ReadFile(errPath_);
}

KovctlResult RunKovctl(const std::string& program, const std::vector<std::string>& args,
                       const std::string& bus, const std::string& outputDirectory) {
    // Wait reaps the child, so the destructor has nothing left to kill when the process goes out
    // of scope.
    KovctlProcess process(program, args, bus, outputDirectory);
    KovctlResult result;
    result.exitCode = process.Wait();
    result.out = process.Out();
    result.err = process.Err();
    return result;
}

}  // namespace kov::testing
