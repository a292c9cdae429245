// The runner's records kept in a records store (docs/records.md): the serial checked with
// a ProvisionedLookup before a format, one record per result appended to the store, and
// the [Records] setting AlreadyProvisioned deciding whether a token already provisioned is
// skipped. Used by every front end that runs a CBatchRunner (the batch page, kovctl
// format).
#pragma once

#include <memory>
#include <string>

#include "provisioned_lookup.h"
#include "records_settings.h"
#include "records_store.h"
#include "run_context.h"
#include "run_recorder.h"
#include "tool_settings.h"

namespace kov::batch {

class StoreRecorder final : public RunRecorder {
  public:
    StoreRecorder(std::unique_ptr<records::RecordsStore> store,
                  std::unique_ptr<records::ProvisionedLookup> lookup, records::RunContext context,
                  records::AlreadyProvisioned action);

    // The lookup's answer (bounded by its Bound()); nullopt when nothing was found or the
    // local file could not be read.
    std::optional<PriorProvisioning> PriorSuccess(const std::string& serial) override;
    bool SkipsProvisioned() const override { return action_ == records::AlreadyProvisioned::Skip; }
    // One record (fresh uuid) from the run's context and the outcome. A shared server that
    // cannot be reached is no failure: the record waits in the station's outbox.
    bool Record(const FormatOutcome& outcome, std::string* error) override;

  private:
    std::unique_ptr<records::RecordsStore> store_;
    std::unique_ptr<records::ProvisionedLookup> lookup_;
    records::RunContext context_;
    records::AlreadyProvisioned action_;
};

// Opens the records settings names for a run with these operations: the store, the lookup
// and the run's context (records::MakeRunContext of values with the run's two operation
// flags, which hashes the image file). nullptr with *error set when the station's file
// cannot be opened. Blocks for the file's opening and the image's hash.
std::unique_ptr<RunRecorder> OpenStoreRecorder(const records::RecordsSettings& settings,
                                               config::SettingValues values,
                                               const BatchOperations& operations,
                                               const std::string& programVersion,
                                               std::string* error);

// The recorder a page opens at Start: the [Records] section of the page's settings file
// (its folder anchoring a relative Store) with the settings' values, for a run with these
// operations. nullptr when [Records] holds a wrong value or the store cannot be opened.
std::unique_ptr<RunRecorder> OpenSettingsRecorder(const config::ToolSettings& settings,
                                                  const BatchOperations& operations,
                                                  const std::string& programVersion);

}  // namespace kov::batch
