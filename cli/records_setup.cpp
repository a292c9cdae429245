/*
 * Turns a settings file's [Records] section, plus an optional --store, into RecordsSettings and
 * opens the store they name. OpenRecords calls ResolveRecordsSettings first; both report failure
 * as nullopt with *error filled.
 */
#include "records_setup.h"

#include "tool_settings.h"

namespace kov::cli {

std::optional<records::RecordsSettings> ResolveRecordsSettings(const config::CIniFile& ini,
                                                               const std::string& iniPath,
                                                               const std::string& storeOverride,
                                                               std::string* error) {
    records::RecordsSettings settings;
    records::RecordsSettingsFailure failure;
    // Relative paths in [Records] resolve against the INI file's directory.
    if (!records::LoadRecordsSettings(ini, config::DirectoryOf(iniPath), &settings, &failure)) {
        *error = records::DescribeFailure(failure);
        return std::nullopt;
    }
    // The command line's store replaces the file's Store= alone (station, time-out and
    // the rest stay); a relative path is the working directory's.
    if (!storeOverride.empty() && !records::SetStore(storeOverride, "", &settings, error)) {
        *error = "--store: " + *error;
        return std::nullopt;
    }
    return settings;
}

std::optional<OpenedRecords> OpenRecords(const config::CIniFile& ini, const std::string& iniPath,
                                         const std::string& storeOverride, std::string* error) {
    std::optional<records::RecordsSettings> settings =
        ResolveRecordsSettings(ini, iniPath, storeOverride, error);
    if (!settings) {
        return std::nullopt;
    }
    // The settings are kept next to the store so later users, such as ProvisionedLookup in
    // `records show`, work from the same values.
    OpenedRecords opened{std::move(*settings), nullptr};
    opened.store = records::OpenRecordsStore(opened.settings, error);
    if (!opened.store) {
        return std::nullopt;
    }
    return opened;
}

}  // namespace kov::cli
