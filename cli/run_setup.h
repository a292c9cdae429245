// What `kovctl format` and `kovctl station` prepare before a run: the settings loaded as
// the batch page loads them, the provisioning log and the records settings (the runners
// open the store when the run starts). Errors are printed as "kovctl COMMAND: ..." on
// standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "provisioning_log.h"
#include "records_settings.h"
#include "settings_file.h"

namespace kov::cli {

struct RunFiles {
    std::string ini;                 // --ini ("" : kovctl.ini beside the program)
    std::string log;                 // --log ("" : no log)
    std::string store;               // --store ("" : [Records] Store=, else the default file)
    std::string alreadyProvisioned;  // --already-provisioned ("" : [Records] decides)
};

struct PreparedRun {
    SettingsFile file;
    std::unique_ptr<ProvisioningLog> log;  // null without --log
    records::RecordsSettings records;

    config::ToolSettings& Settings() { return *file.settings; }
};

// Loads "Format Options", lets adjust change the values for this run (the command line's
// overrides; may be empty), then "PKI Parameters" and "ISOFile Options" as the run's
// operations need them; refuses a run with neither operation; opens the log and resolves
// the records settings. nullopt, with the message printed on err, when any of it fails:
// the run must then exit EXIT_USAGE.
std::optional<PreparedRun> PrepareRun(const char* command, const RunFiles& files,
                                      const std::function<void(config::SettingValues&)>& adjust,
                                      std::ostream& err);

}  // namespace kov::cli
