/*
 * Registers the "info" subcommand, whose action queries the token's information once and prints
 * ten values. Failed queries become a message on standard error and EXIT_ENGINE or EXIT_FAILED.
 * Fields gives both output forms one table of JSON key, label and value pointer, so JSON and text
 * list the values in the same order.
 */
#include "info_command.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "result_text.h"
#include "text_escape.h"
#include "token_info_reader.h"

namespace kov::cli {
namespace {

// The ten values with their JSON keys and the labels the page gives them.
std::vector<std::pair<const char*, std::pair<const char*, const std::string*>>> Fields(
    const batch::TokenInformation& info) {
    // The pointers refer into info, so the table is valid only while that TokenInformation lives;
    // RunInfo keeps result alive across both loops.
    return {
        {"serial", {"Serial number", &info.serialNumber}},
        {"cos_version", {"COS version", &info.cosVersion}},
        {"customer_number", {"Customer number", &info.customerNumber}},
        {"public_size", {"Public area size", &info.publicSize}},
        {"private_size", {"Private area size", &info.privateSize}},
        {"rsa_key_pairs", {"RSA key pairs", &info.rsaKeyPairCount}},
        {"admin_pin_max_retry", {"SO PIN max retries", &info.maxAdminPinRetry}},
        {"admin_pin_retry_left", {"SO PIN retries left", &info.currentAdminPinRetry}},
        {"user_pin_max_retry", {"User PIN max retries", &info.maxUserPinRetry}},
        {"user_pin_retry_left", {"User PIN retries left", &info.currentUserPinRetry}},
    };
}

int RunInfo(bool json) {
    const batch::InfoQueryResult result = batch::QueryTokenInformation();
    switch (result.status) {
        case batch::InfoStatus::Success:
            break;
        case batch::InfoStatus::NoEngine:
            std::cerr << "kovctl info: the engine library kovinit_SCSI.so was not found beside "
                         "kovctl or in the library search path, or it is unusable\n";
            return EXIT_ENGINE;
        case batch::InfoStatus::NoDevice:
        case batch::InfoStatus::CommandFailed:
            // Both statuses share the failure text and differ only in the suffix chosen below.
            std::cerr << "kovctl info: " << kInfoFailedText
                      << (result.status == batch::InfoStatus::NoDevice
                              ? " (no USB CD-ROM device found)"
                              : " (the token did not answer a command)")
                      << "\n";
            return EXIT_FAILED;
        case batch::InfoStatus::Busy:
            std::cerr << "kovctl info: the token is in use by another program (a format may be "
                         "going on); try again when it is done\n";
            return EXIT_FAILED;
    }
    if (json) {
        // The JSON keys come from Fields; each value passes through EscapeBytes before it is
        // stored.
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, field] : Fields(result.info)) {
            object[key] = EscapeBytes(*field.second, false);
        }
        std::cout << object.dump() << "\n";
    } else {
        for (const auto& [key, field] : Fields(result.info)) {
            std::string label = std::string(field.first) + ":";
            // Pads the label to 24 columns so the values line up; the longest label, "User PIN
            // retries left:", has 22 characters, so "Serial number:" (14) gets 10 spaces.
            label.resize(24, ' ');
            std::cout << label << EscapeBytes(*field.second, true) << "\n";
        }
    }
    return EXIT_OK;
}

}  // namespace

void RegisterInfoCommand(CLI::App& app, CommandAction& action) {
    // Shared so that the flag binding and the deferred action read the same bool after parsing.
    auto json = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(
        "info", "Read the hardware information of the first USB CD-ROM device (a token)");
    sub->add_flag("--json", *json, "Print one JSON object");
    sub->footer(EXIT_CODES_HELP);
    sub->callback([json, &action] { action = [json] { return RunInfo(*json); }; });
}

}  // namespace kov::cli
