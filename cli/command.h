// What every kovctl subcommand shares: its exit codes and how it hands main the work to
// run once the command line has been parsed.
#pragma once

#include <functional>

namespace kov::cli {

inline constexpr int EXIT_OK = 0;
// The command ran and found a fault (an invalid configuration, a failed token).
inline constexpr int EXIT_FAILED = 1;
// Bad command line, or a file the command needs cannot be read.
inline constexpr int EXIT_USAGE = 2;

// Set by the chosen subcommand while the command line is parsed; main runs it afterwards
// and exits with its result.
using CommandAction = std::function<int()>;

}  // namespace kov::cli
