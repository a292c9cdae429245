// Ctrl-C for the long-running subcommands (format, watch): the interrupt signals are
// taken out of normal delivery so that no thread is cut short in the middle of a token
// operation, and the main thread collects them when it is ready to wind down cleanly.
#pragma once

#include <chrono>

namespace kov::cli {

// Holds SIGINT and SIGTERM for the whole process from construction on. Must be created
// on the main thread before any other thread starts (threads inherit the held set).
// Destruction discards a pending signal and restores normal delivery.
class InterruptCatcher {
  public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // Blocks up to timeout; true when SIGINT or SIGTERM arrived (it is consumed).
    bool Wait(std::chrono::milliseconds timeout);
};

}  // namespace kov::cli
