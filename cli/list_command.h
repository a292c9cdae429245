// kovctl list: the tokens present, with the names the engine gives them and their device
// paths.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "list" subcommand. Exit codes: EXIT_OK (also with no token), EXIT_FAILED the
// platform could not list its CD-ROM drives.
void RegisterListCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
