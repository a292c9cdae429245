// kovctl station: every token attached to the station is provisioned once per insertion,
// several at once, until Ctrl-C or --count results. The operations, their settings and
// the records come from the INI file, as for `format`.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "station" subcommand to app. Exit codes as `format`: EXIT_OK every token
// succeeded; EXIT_FAILED a token failed or was not counted, a log line or record could
// not be written, or the engine stopped reporting tokens; EXIT_USAGE bad options or
// settings, or an unwritable log or records store; EXIT_ENGINE engine library missing or
// without station contexts, or unable to watch the bus.
void RegisterStationCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
