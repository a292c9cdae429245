// kovctl records: reading the provisioning records (list, show SERIAL, export, summary)
// and sending a station's waiting records to the shared server (sync).
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace kov::cli {

// Adds the "records" subcommand and its own subcommands to app. Exit codes: EXIT_OK the
// query worked (show: the serial has a successful record; sync: nothing waits any more);
// EXIT_FAILED the database failed the query (show: no successful record; sync: records
// still wait); EXIT_USAGE bad options, an unreadable settings file or a store that cannot
// be opened.
void RegisterRecordsCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
