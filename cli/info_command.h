// kovctl info: the information page's query on the first USB CD-ROM device, printing the
// ten values the page shows.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "info" subcommand. Exit codes: EXIT_OK the values were read; EXIT_FAILED no
// device or a command failed; EXIT_ENGINE the engine library is missing or unusable.
void RegisterInfoCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
