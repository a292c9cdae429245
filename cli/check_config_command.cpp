/*
 * Implements kovctl check-config. The INI file is opened and the tool sections are loaded in the
 * batch page's order, then the [Records] section. The first failure is captured in a CheckResult.
 * That result, together with the values the ToolSettings holds, feeds either ToJson or PrintHuman.
 * The exit code is chosen from the same result, so the printed verdict and the code agree. PINs
 * are masked unless --show-secrets is given.
 */
#include "check_config_command.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records_settings.h"
#include "settings_file.h"
#include "text_escape.h"
#include "tool_settings.h"

namespace kov::cli {
namespace {

using config::SettingsSection;
using config::ToolSettings;

// Filled by CLI11 and shared with the action through a shared_ptr.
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
    // Format Options comes first because its PKIFormat and UpdateISO values decide whether the two
    // later sections are loaded at all.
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

// The tool sections (as the page loads them) and then [Records]: the first failure.
struct CheckResult {
    // True only when the tool sections and [Records] all loaded.
    bool ok = false;
    // Set when the tool sections loaded and [Records] was read.
    std::optional<records::RecordsSettings> records;
    // Set when [Records] failed (the tool sections loaded).
    std::optional<records::RecordsSettingsFailure> recordsFailure;
};

CheckResult Check(ToolSettings& settings, bool all) {
    CheckResult result;
    if (!LoadLikeThePage(settings, all)) {
        return result;
    }
    records::RecordsSettings loaded;
    records::RecordsSettingsFailure failure;
    // [Records] is read from the same store, with the INI file's directory passed along.
    if (!records::LoadRecordsSettings(settings.Store(), config::DirectoryOf(settings.IniPath()),
                                      &loaded, &failure)) {
        result.recordsFailure = failure;
        return result;
    }
    result.records = loaded;
    result.ok = true;
    return result;
}

// PINs are hidden unless asked for; an empty PIN (none loaded) stays visibly empty.
std::string ShownPin(const std::string& pin, bool showSecrets) {
    // "1234" prints as **** and an empty PIN prints as empty, so a missing PIN is not mistaken for
    // a hidden one.
    return showSecrets || pin.empty() ? pin : "****";
}

nlohmann::json ToJson(const ToolSettings& settings, const CheckResult& check, bool showSecrets) {
    // Every string goes through EscapeBytes before it enters the JSON; PrintHuman uses the other
    // mode of the same escaping.
    const auto text = [](const std::string& s) { return EscapeBytes(s, false); };
    const config::SettingValues& v = settings.Values();
    nlohmann::json failed = nullptr;
    // "failed" takes a [Records] failure first, then the tool settings' last failure; it stays
    // null when the check passed or no failure was recorded.
    if (check.recordsFailure) {
        failed = {{"section", records::RECORDS_SECTION},
                  {"key", text(check.recordsFailure->key)},
                  {"reason", text(check.recordsFailure->reason)}};
    } else if (!check.ok && settings.LastFailure()) {
        const config::SettingsFailure& f = *settings.LastFailure();
        failed = {{"section", f.section},
                  {"key", f.key ? nlohmann::json(text(*f.key)) : nlohmann::json(nullptr)},
                  {"reason", text(f.reason)}};
    }
    nlohmann::json records = nullptr;
    if (check.records) {
        const records::RecordsSettings& r = *check.records;
        records = {{"Store", text(records::DescribeStore(r))},
                   {"Station", text(r.station)},
                   {"Timeout", r.timeout.count()},
                   {"AlreadyProvisioned", records::AlreadyProvisionedName(r.alreadyProvisioned)}};
    }
    // The values are reported whether or not loading succeeded, so a failed check still shows what
    // was read up to the failure.
    return {
        {"ini", text(settings.IniPath())},
        {"ok", check.ok},
        {"failed", failed},
        {"records", records},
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

void PrintHuman(const ToolSettings& settings, const CheckResult& check, bool showSecrets) {
    const auto text = [](const std::string& s) { return EscapeBytes(s, true); };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    const config::SettingValues& v = settings.Values();
    // Widened to unsigned so a one-byte count prints as digits rather than as a character.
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
    // The [Records] lines appear only when that section loaded.
    if (check.records) {
        const records::RecordsSettings& r = *check.records;
        std::cout << "Records:       " << text(records::DescribeStore(r)) << "\n"
                  << "Station:       " << text(r.station) << "\n"
                  << "Timeout:       " << r.timeout.count() << " ms\n"
                  << "AlreadyProvisioned: " << records::AlreadyProvisionedName(r.alreadyProvisioned)
                  << "\n";
    }
    // Same precedence as ToJson: a [Records] failure is reported before the tool settings'
    // failure.
    if (check.ok) {
        std::cout << "OK\n";
    } else if (check.recordsFailure) {
        std::cout << "FAILED: section \"" << records::RECORDS_SECTION << "\", key \""
                  << text(check.recordsFailure->key) << "\": " << text(check.recordsFailure->reason)
                  << "\n";
    } else {
        std::cout << "FAILED: " << DescribeSettingsFailure(settings) << "\n";
    }
}

int RunCheckConfig(const CheckConfigOptions& options) {
    // An empty --ini goes to OpenSettingsFile as it is; the help gives kovctl.ini beside the
    // program as the default.
    SettingsFile file = OpenSettingsFile(options.ini);
    ToolSettings* settings = file.settings.get();
    const CheckResult check = Check(*settings, options.all);
    if (options.json) {
        std::cout << ToJson(*settings, check, options.showSecrets).dump() << "\n";
    } else {
        PrintHuman(*settings, check, options.showSecrets);
    }
    if (check.ok) {
        return EXIT_OK;
    }
    if (check.recordsFailure) {
        return EXIT_FAILED;
    }
    // Only an unreadable file maps to EXIT_USAGE (2); every other invalid setting, and any
    // [Records] failure, gives EXIT_FAILED (1).
    return settings->LastFailure() && settings->LastFailure()->fileUnreadable ? EXIT_USAGE
                                                                              : EXIT_FAILED;
}

}  // namespace

void RegisterCheckConfigCommand(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<CheckConfigOptions>();
    CLI::App* sub = app.add_subcommand(
        "check-config",
        "Load the tool settings as the batch page does, then the [Records] section, and report "
        "whether they are valid (exit 0 valid, 1 invalid, 2 usage error or unreadable file)");
    sub->add_option("--ini", options->ini,
                    "INI file to check (default: kovctl.ini beside this program)");
    sub->add_flag("--all", options->all,
                  "Load all three sections, whatever PKIFormat and UpdateISO say");
    sub->add_flag("--json", options->json, "Print one JSON object");
    sub->add_flag("--show-secrets", options->showSecrets, "Print the PINs instead of ****");
    // Runs only when check-config is chosen; main runs the stored action after parsing.
    sub->callback([options, &action] { action = [options] { return RunCheckConfig(*options); }; });
}

}  // namespace kov::cli
