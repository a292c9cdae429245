#include "check_config_command.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "settings_file.h"
#include "text_escape.h"
#include "tool_settings.h"

namespace kov::cli {
namespace {

using config::SettingsSection;
using config::ToolSettings;

struct CheckConfigOptions {
    std::string ini;
    bool all = false;
    bool json = false;
    bool showSecrets = false;
};

// Loads the sections in the batch page's order: Format Options, then PKI Parameters when
// PKIFormat is true, then ISOFile Options when UpdateISO is true (or all three with
// --all), stopping at the first failure.
bool LoadLikeThePage(ToolSettings& settings, bool all) {
    if (!settings.LoadSettings(SettingsSection::FormatOptions)) {
        return false;
    }
    if ((all || settings.Values().pkiFormat) &&
        !settings.LoadSettings(SettingsSection::PkiParameters)) {
        return false;
    }
    if ((all || settings.Values().updateIso) &&
        !settings.LoadSettings(SettingsSection::IsoFileOptions)) {
        return false;
    }
    return true;
}

// PINs are hidden unless asked for; an empty PIN (none loaded) stays visibly empty.
std::string ShownPin(const std::string& pin, bool showSecrets) {
    return showSecrets || pin.empty() ? pin : "****";
}

nlohmann::json ToJson(const ToolSettings& settings, bool ok, bool showSecrets) {
    const auto text = [](const std::string& s) { return EscapeBytes(s, false); };
    const config::SettingValues& v = settings.Values();
    nlohmann::json failed = nullptr;
    if (!ok && settings.LastFailure()) {
        const config::SettingsFailure& f = *settings.LastFailure();
        failed = {{"section", f.section},
                  {"key", f.key ? nlohmann::json(text(*f.key)) : nlohmann::json(nullptr)},
                  {"reason", text(f.reason)}};
    }
    return {
        {"ini", text(settings.IniPath())},
        {"ok", ok},
        {"failed", failed},
        {"settings",
         {{"BatchFormat", v.autoBatch},
          {"PKIFormat", v.pkiFormat},
          {"UpdateISO", v.updateIso},
          {"ISOName", text(v.isoPath)},
          {"SIGName", text(v.sigPath)},
          {"SOPIN", text(ShownPin(v.soPin, showSecrets))},
          {"UserPIN", text(ShownPin(v.userPin, showSecrets))},
          {"TokenName", text(v.tokenName)},
          {"SOPINRetry", v.soPinRetry},
          {"UserPINRetry", v.userPinRetry},
          {"RSACount", v.rsaCount}}},
    };
}

void PrintHuman(const ToolSettings& settings, bool ok, bool showSecrets) {
    const auto text = [](const std::string& s) { return EscapeBytes(s, true); };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    const config::SettingValues& v = settings.Values();
    std::cout << "INI file:      " << text(settings.IniPath()) << "\n"
              << "BatchFormat:   " << flag(v.autoBatch) << "\n"
              << "PKIFormat:     " << flag(v.pkiFormat) << "\n"
              << "UpdateISO:     " << flag(v.updateIso) << "\n"
              << "ISOName:       " << text(v.isoPath) << "\n"
              << "SIGName:       " << text(v.sigPath) << "\n"
              << "SOPIN:         " << text(ShownPin(v.soPin, showSecrets)) << "\n"
              << "UserPIN:       " << text(ShownPin(v.userPin, showSecrets)) << "\n"
              << "TokenName:     " << text(v.tokenName) << "\n"
              << "SOPINRetry:    " << unsigned{v.soPinRetry} << "\n"
              << "UserPINRetry:  " << unsigned{v.userPinRetry} << "\n"
              << "RSACount:      " << unsigned{v.rsaCount} << "\n";
    if (ok) {
        std::cout << "OK\n";
        return;
    }
    std::cout << "FAILED: " << DescribeSettingsFailure(settings) << "\n";
}

int RunCheckConfig(const CheckConfigOptions& options) {
    SettingsFile file = OpenSettingsFile(options.ini);
    ToolSettings* settings = file.settings.get();
    const bool ok = LoadLikeThePage(*settings, options.all);
    if (options.json) {
        std::cout << ToJson(*settings, ok, options.showSecrets).dump() << "\n";
    } else {
        PrintHuman(*settings, ok, options.showSecrets);
    }
    if (ok) {
        return EXIT_OK;
    }
    return settings->LastFailure() && settings->LastFailure()->fileUnreadable ? EXIT_USAGE
                                                                              : EXIT_FAILED;
}

}  // namespace

void RegisterCheckConfigCommand(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<CheckConfigOptions>();
    CLI::App* sub = app.add_subcommand(
        "check-config",
        "Load the tool settings as the batch page does and report whether they are valid "
        "(exit 0 valid, 1 invalid, 2 usage error or unreadable file)");
    sub->add_option("--ini", options->ini,
                    "INI file to check (default: kovctl.ini beside this program)");
    sub->add_flag("--all", options->all,
                  "Load all three sections, whatever PKIFormat and UpdateISO say");
    sub->add_flag("--json", options->json, "Print one JSON object");
    sub->add_flag("--show-secrets", options->showSecrets, "Print the PINs instead of ****");
    sub->callback([options, &action] { action = [options] { return RunCheckConfig(*options); }; });
}

}  // namespace kov::cli
