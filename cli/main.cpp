// kovctl: the command-line front end of kovformat. Each subcommand lives in its own file
// and registers itself here.
#include <CLI/CLI.hpp>
#include <clocale>

#include "check_config_command.h"
#include "command.h"

int main(int argc, char** argv) {
    // Settings text is converted to the character set of the user's locale (the "ANSI"
    // code page of this platform); the conversion reads LC_CTYPE.
    std::setlocale(LC_CTYPE, "");

    CLI::App app{"kovctl: provision USB security tokens from the command line"};
    app.require_subcommand(1);

    kov::cli::CommandAction action;
    kov::cli::RegisterCheckConfigCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int helpCode = app.exit(e);  // prints help, or the error and a usage hint
        return e.get_exit_code() == 0 ? helpCode : kov::cli::EXIT_USAGE;
    }
    return action ? action() : kov::cli::EXIT_USAGE;
}
