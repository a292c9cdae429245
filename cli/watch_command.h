// kovctl watch: token arrivals and removals as they happen, until Ctrl-C.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "watch" subcommand. Exit codes: EXIT_OK ended by Ctrl-C; EXIT_FAILED the
// drives could not be listed or the hot-plug notifications could not be had.
void RegisterWatchCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
