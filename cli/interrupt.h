// Ctrl-C for the long-running subcommands (format, station, watch): the interrupt signals are
// taken out of normal delivery so that no thread is cut short in the middle of a token
// operation, and the main thread collects them when it is ready to wind down cleanly.
#pragma once

#include <signal.h>

#include <chrono>

namespace kov::cli {

// Holds SIGINT, SIGTERM and SIGHUP for the whole process from construction on, and
// ignores SIGPIPE (a write to a reader that went away fails instead of ending the
// process). Must be created on the main thread before any other thread starts (threads
// inherit the held set). Destruction discards a pending signal and restores normal
// delivery and SIGPIPE's action.
class InterruptCatcher {
  public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // Blocks up to timeout; true when SIGINT, SIGTERM or SIGHUP arrived (it is consumed).
    bool Wait(std::chrono::milliseconds timeout);

  private:
    struct sigaction pipeAction_ {};  // SIGPIPE's action before
};

}  // namespace kov::cli
