/*
 * Registers the "list" subcommand, whose action scans the active platform's CD-ROM drives and
 * prints each token's name and escaped device path, as one JSON object per line or as
 * tab-separated text.
 */
#include "list_command.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "text_escape.h"
#include "token_directory.h"

namespace kov::cli {
namespace {

int RunList(bool json) {
    TokenDirectory directory(platform::ActivePlatform());
    // A failed scan is the only failure; a scan that finds no token prints nothing and returns
    // EXIT_OK.
    if (!directory.Scan()) {
        std::cerr << "kovctl list: the CD-ROM drives could not be listed\n";
        return EXIT_FAILED;
    }
    for (const TokenDevice& token : directory.Tokens()) {
        if (json) {
            std::cout << nlohmann::json{{"token", token.name},
                                        {"path", EscapeBytes(token.path, false)}}
                             .dump()
                      << "\n";
        } else {
            std::cout << token.name << "\t" << EscapeBytes(token.path, true) << "\n";
        }
    }
    return EXIT_OK;
}

}  // namespace

void RegisterListCommand(CLI::App& app, CommandAction& action) {
    auto json = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(
        "list", "List the tokens present: the engine's token name and the device path");
    sub->add_flag("--json", *json, "One JSON object per token");
    sub->footer(EXIT_CODES_HELP);
    sub->callback([json, &action] { action = [json] { return RunList(*json); }; });
}

}  // namespace kov::cli
