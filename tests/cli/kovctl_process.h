// A kovctl program run by a test: started with posix_spawn on a simulated bus
// (KOVINIT_SIMBUS), its standard output and error written to files the test can read
// while it runs, stopped by signal, waited for with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kov::testing {

class KovctlProcess {
  public:
    // Starts program with args; bus "" runs it without KOVINIT_SIMBUS. Output goes to
    // files in outputDirectory.
    KovctlProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& bus, const std::string& outputDirectory);
    // Kills a program still running.
    ~KovctlProcess();
    KovctlProcess(const KovctlProcess&) = delete;
    KovctlProcess& operator=(const KovctlProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Polls (every 20 ms, up to timeout) until standard output holds text. false on
    // time-out or when the program ended without writing it.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void Signal(int signal);
    // The exit code, or -1 when it did not exit within timeout (it is then killed) or was
    // ended by a signal.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    std::string Out() const;
    std::string Err() const;

  private:
    // true once the program has ended (its exit code then kept).
    bool Reaped();

    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// Runs program to its end (bounded by 60 s): exit code, stdout, stderr.
struct KovctlResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
KovctlResult RunKovctl(const std::string& program, const std::vector<std::string>& args,
                       const std::string& bus, const std::string& outputDirectory);

}  // namespace kov::testing
