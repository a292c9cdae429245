/*
 * Checks and loads what a format run needs before it starts, printing "kovctl COMMAND: ..." to err
 * and returning nullopt at the first failure. It loads Format Options, then lets adjust change the
 * values. The chosen operations decide whether PKI and ISO sections load, and it then opens the
 * optional log and resolves, without opening, the records settings.
 */
#include "run_setup.h"

#include "records_setup.h"
#include "result_text.h"
#include "text_escape.h"

namespace kov::cli {

std::optional<PreparedRun> PrepareRun(const char* command, const RunFiles& files,
                                      const std::function<void(config::SettingValues&)>& adjust,
                                      std::ostream& err) {
    const auto fail = [&](const std::string& message) -> std::optional<PreparedRun> {
        err << "kovctl " << command << ": " << message << "\n";
        return std::nullopt;
    };
    PreparedRun run;
    run.file = OpenSettingsFile(files.ini);
    config::ToolSettings& settings = run.Settings();
    const auto settingsError = [&] {
        return fail(std::string(kConfigFailedText) + ": " + EscapeBytes(settings.IniPath(), true) +
                    ": " + DescribeSettingsFailure(settings));
    };
    // The page's order: Format Options first; the run's operations decide which other
    // sections are needed.
    if (!settings.LoadSettings(config::SettingsSection::FormatOptions)) {
        return settingsError();
    }
    config::SettingValues& values = settings.Values();
    // adjust runs before the operation checks, so command-line choices decide which sections are
    // loaded and validated.
    if (adjust) {
        adjust(values);
    }
    if (values.pkiFormat && !settings.LoadSettings(config::SettingsSection::PkiParameters)) {
        return settingsError();
    }
    if (values.updateIso && !settings.LoadSettings(config::SettingsSection::IsoFileOptions)) {
        return settingsError();
    }
    // The message ends in ", or --pki / --cdrom)" only when an adjust was given.
    if (!values.pkiFormat && !values.updateIso) {
        return fail(std::string("nothing to do: neither PKI initialisation nor CD-ROM update is "
                                "chosen (PKIFormat and UpdateISO in the INI file") +
                    (adjust ? ", or --pki / --cdrom)" : ")"));
    }

    // The log is optional; an empty path means no log, and run.log stays empty.
    if (!files.log.empty()) {
        std::string error;
        run.log = ProvisioningLog::Open(files.log, &error);
        if (!run.log) {
            return fail("cannot open the log file " + EscapeBytes(files.log, true) + ": " + error);
        }
    }
    // One record per token result, in the store [Records] names (default: the user's
    // data directory); the runner opens it when the run starts.
    std::string recordsError;
    std::optional<records::RecordsSettings> records =
        ResolveRecordsSettings(settings.Store(), settings.IniPath(), files.store, &recordsError);
    if (!records) {
        return fail("cannot open the records: " + EscapeBytes(recordsError, true));
    }
    // A command-line value replaces the alreadyProvisioned setting from the file.
    if (!files.alreadyProvisioned.empty()) {
        records->alreadyProvisioned = *records::ParseAlreadyProvisioned(files.alreadyProvisioned);
    }
    run.records = *records;
    return run;
}

}  // namespace kov::cli
