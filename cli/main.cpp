// kovctl: the command-line front end of kovformat. Each subcommand lives in its own file
// and registers itself here.
#include <CLI/CLI.hpp>
#include <clocale>

#include "apdu_command.h"
#include "check_config_command.h"
#include "command.h"
#include "format_command.h"
#include "info_command.h"
#include "kov_version.h"
#include "list_command.h"
#include "records_command.h"
#include "station_command.h"
#include "watch_command.h"

int main(int argc, char** argv) {
    // Settings text is converted to the character set of the user's locale (the "ANSI"
    // code page of this platform); the conversion reads LC_CTYPE.
    std::setlocale(LC_CTYPE, "");

    CLI::App app{"kovctl: provision USB security tokens from the command line"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kovctl ") + kov::kVersion);
    app.footer(kov::cli::EXIT_CODES_HELP);

    kov::cli::CommandAction action;
    kov::cli::RegisterFormatCommand(app, action);
    kov::cli::RegisterStationCommand(app, action);
    kov::cli::RegisterInfoCommand(app, action);
    kov::cli::RegisterListCommand(app, action);
    kov::cli::RegisterWatchCommand(app, action);
    kov::cli::RegisterApduCommand(app, action);
    kov::cli::RegisterCheckConfigCommand(app, action);
    kov::cli::RegisterRecordsCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int helpCode = app.exit(e);  // prints help, or the error and a usage hint
        return e.get_exit_code() == 0 ? helpCode : kov::cli::EXIT_USAGE;
    }
    return action ? action() : kov::cli::EXIT_USAGE;
}
