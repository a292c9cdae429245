/*
 * Adapts a records store and a provisioned-serial lookup to the runner's RunRecorder interface.
 * PriorSuccess passes a serial to the lookup and keeps only an Ok answer that holds a last
 * success. Record turns each outcome into a TokenResult and appends one record built from the
 * run's context. OpenStoreRecorder opens the store first and then the lookup, and
 * OpenSettingsRecorder first reads the records settings from the tool settings.
 */
#include "store_recorder.h"

#include <utility>

#include "format_result_name.h"

namespace kov::batch {

StoreRecorder::StoreRecorder(std::unique_ptr<records::RecordsStore> store,
                             std::unique_ptr<records::ProvisionedLookup> lookup,
                             records::RunContext context, records::AlreadyProvisioned action)
    : store_(std::move(store)),
      lookup_(std::move(lookup)),
      context_(std::move(context)),
      action_(action) {}

std::optional<PriorProvisioning> StoreRecorder::PriorSuccess(const std::string& serial) {
    const records::SerialLookup seen = lookup_->Check(serial);
    // Any status other than Ok counts as no prior success, so records that cannot be read let the
    // token be formatted.
    if (seen.status != records::RecordsStatus::Ok || !seen.lastSuccess) {
        return std::nullopt;
    }
    return PriorProvisioning{seen.lastSuccess->station, seen.lastSuccess->timeMs, seen.localOnly};
}

bool StoreRecorder::Record(const FormatOutcome& outcome, std::string* error) {
    records::TokenResult result;
    result.timeMs = outcome.timeMs;
    result.tokenName = outcome.token.name;
    result.devicePath = outcome.token.id;
    result.serial = outcome.serial;
    result.cosVersion = outcome.cosVersion;
    result.resultCode = outcome.result;
    // An undefined result code is stored with the name "Unknown", while resultCode keeps the
    // number.
    result.resultName = FormatResultName(outcome.result);
    result.durationMs = outcome.durationMs;
    if (store_->Append(records::MakeRecord(context_, result)) == records::RecordsStatus::Ok) {
        return true;
    }
    *error = store_->LastError();
    return false;
}

std::unique_ptr<RunRecorder> OpenStoreRecorder(const records::RecordsSettings& settings,
                                               config::SettingValues values,
                                               const BatchOperations& operations,
                                               const std::string& programVersion,
                                               std::string* error) {
    std::unique_ptr<records::RecordsStore> store = records::OpenRecordsStore(settings, error);
    if (!store) {
        return nullptr;
    }
    // If the lookup fails to open, the store already opened is freed as its unique_ptr leaves
    // scope.
    std::unique_ptr<records::ProvisionedLookup> lookup =
        records::ProvisionedLookup::Open(settings, error);
    if (!lookup) {
        return nullptr;
    }
    // values is a copy, so setting the run's two operation flags here leaves the caller's settings
    // unchanged.
    values.pkiFormat = operations.pkiInitialize;
    values.updateIso = operations.updateCdrom;
    return std::make_unique<StoreRecorder>(
        std::move(store), std::move(lookup),
        records::MakeRunContext(values, settings.station, programVersion),
        settings.alreadyProvisioned);
}

std::unique_ptr<RunRecorder> OpenSettingsRecorder(const config::ToolSettings& settings,
                                                  const BatchOperations& operations,
                                                  const std::string& programVersion) {
    records::RecordsSettings records;
    records::RecordsSettingsFailure failure;
    if (!records::LoadRecordsSettings(settings.Store(), config::DirectoryOf(settings.IniPath()),
                                      &records, &failure)) {
        // The reason in failure is dropped; the caller sees only nullptr.
        return nullptr;
    }
    std::string error;
    return OpenStoreRecorder(records, settings.Values(), operations, programVersion, &error);
}

}  // namespace kov::batch
