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

// Opens the store named by storeOverride when not empty, else by the [Records] section
// of ini (the parsed file at iniPath; relative paths resolve against its folder).
// nullopt with *error set when a value is wrong or the local file cannot be opened.
std::optional<OpenedRecords> OpenRecords(const config::CIniFile& ini, const std::string& iniPath,
                                         const std::string& storeOverride, std::string* error);

}  // namespace kov::cli
