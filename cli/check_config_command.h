// kovctl check-config: loads the tool settings the way the batch page does and says
// whether they are valid, and if not which section and key failed and why.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "check-config" subcommand to app. When it is chosen, `action` is set to run it.
// Exit codes: EXIT_OK valid, EXIT_FAILED invalid, EXIT_USAGE unreadable file.
void RegisterCheckConfigCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
