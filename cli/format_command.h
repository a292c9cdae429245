// kovctl format: the batch page's run without a display. The options default to the INI
// file's "Format Options"; --pki/--cdrom/--auto override them for this run only.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "format" subcommand to app. Exit codes: EXIT_OK every token succeeded,
// EXIT_FAILED a token failed or was not counted, the log could not be written, or --once
// found no token; EXIT_USAGE bad options or settings, or an unwritable log; EXIT_ENGINE
// engine library missing or Initialize failed.
void RegisterFormatCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
