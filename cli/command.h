// What every kovctl subcommand shares: its exit codes and how it hands main the work to
// run once the command line has been parsed.
#pragma once

#include <functional>

namespace kov::cli {

inline constexpr int EXIT_OK = 0;
// The command ran and found a fault (a failed token, a failed query; check-config: an
// invalid configuration).
inline constexpr int EXIT_FAILED = 1;
// Bad command line, a configuration that is wrong, or a file the command needs cannot be
// read or written.
inline constexpr int EXIT_USAGE = 2;
// The engine library cannot be found or loaded, or its Initialize failed.
inline constexpr int EXIT_ENGINE = 3;

// The exit codes as kovctl --help lists them.
inline constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 every token succeeded or was skipped as provisioned before (or the query "
    "worked); 1 at least one token failed or the query failed; 2 usage or configuration "
    "error; 3 engine library not found or its Initialize failed.";

// Set by the chosen subcommand while the command line is parsed; main runs it afterwards
// and exits with its result.
using CommandAction = std::function<int()>;

}  // namespace kov::cli
