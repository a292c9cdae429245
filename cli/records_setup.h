// Which records store a kovctl command uses: [Records] of its settings file (or the
// default file in the user's data directory), or --store for the records commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ini_file.h"
#include "records_settings.h"
#include "records_store.h"

namespace kov::cli {

struct OpenedRecords {
    records::RecordsSettings settings;
    std::unique_ptr<records::RecordsStore> store;
};

// The [Records] section of ini (the parsed file at iniPath; relative paths resolve
// against its folder), its Store replaced by storeOverride when not empty. nullopt with
// *error set when a value is wrong.
std::optional<records::RecordsSettings> ResolveRecordsSettings(const config::CIniFile& ini,
                                                               const std::string& iniPath,
                                                               const std::string& storeOverride,
                                                               std::string* error);

// Opens the store ResolveRecordsSettings names. nullopt with *error set when a value is
// wrong or the local file cannot be opened.
std::optional<OpenedRecords> OpenRecords(const config::CIniFile& ini, const std::string& iniPath,
                                         const std::string& storeOverride, std::string* error);

}  // namespace kov::cli
