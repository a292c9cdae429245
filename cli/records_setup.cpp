#include "records_setup.h"

#include "tool_settings.h"

namespace kov::cli {

std::optional<OpenedRecords> OpenRecords(const config::CIniFile& ini, const std::string& iniPath,
                                         const std::string& storeOverride, std::string* error) {
    OpenedRecords opened;
    const std::string directory = config::DirectoryOf(iniPath);
    if (!records::LoadRecordsSettings(ini, directory, &opened.settings, error)) {
        return std::nullopt;
    }
    // The command line's store replaces the file's Store= alone (station and time-out
    // stay); a relative path is the working directory's.
    if (!storeOverride.empty() && !records::SetStore(storeOverride, "", &opened.settings, error)) {
        *error = "--store: " + *error;
        return std::nullopt;
    }
    opened.store = records::OpenRecordsStore(opened.settings, error);
    if (!opened.store) {
        return std::nullopt;
    }
    return opened;
}

}  // namespace kov::cli
