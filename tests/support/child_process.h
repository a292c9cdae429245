// Child processes for the tests that cross process boundaries: the simulated bus daemon
// and the exchange load programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace kov::testing {

class ChildProcess {
  public:
    // Starts argv[0] with the given arguments; its standard input and output are pipes to
    // this process. nullptr when it cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return nullptr;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (error != 0) {
            close(in[1]);
            close(out[0]);
            return nullptr;
        }
        return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        CloseInput();
        close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Blocks until a whole line (without '\n') arrived; false at the end of the output.
    bool ReadLine(std::string& line) {
        line.clear();
        char c;
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line += c;
        }
        return false;
    }
    bool Write(const std::string& text) {
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Ends the process's standard input (it reads end of file).
    void CloseInput() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }
    void Signal(int signal) { kill(pid_, signal); }
    // Blocks until the process ended; its wait status.
    int Wait() {
        int status = 0;
        if (pid_ > 0) {
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = status;
        }
        return status_;
    }

  private:
    ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_;
    int in_;
    int out_;
    int status_ = 0;
};

}  // namespace kov::testing
