// The provisioning records of a batch run, as the runner uses them: before a token is
// formatted its serial is looked up (a token already provisioned is skipped or formatted
// again), and every result is stored as one record. The runner knows only this interface;
// StoreRecorder (store_recorder.h) keeps the records in the store [Records] names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "batch_observer.h"

namespace kov::batch {

// Called by one thread at a time while a run is going on: the batch runner's worker, or
// one of the station runner's slot threads (under the runner's records lock).
class RunRecorder {
  public:
    virtual ~RunRecorder() = default;

    // The latest successful record of serial, on this station or (shared store) any; nullopt
    // when there is none, or when the records cannot be read at all (the token is then
    // formatted, and storing its record fails and ends the run). Returns within the
    // records' bound (docs/records.md).
    virtual std::optional<PriorProvisioning> PriorSuccess(const std::string& serial) = 0;
    // true: a token with a prior success is skipped; false: it is formatted again.
    virtual bool SkipsProvisioned() const = 0;
    // Stores the record of one result; false with *error set when it could not be stored.
    virtual bool Record(const FormatOutcome& outcome, std::string* error) = 0;
};

// Opens the records of a run with these operations. Called by CBatchRunner::OnStart on
// the GUI thread, after the last run's worker is gone; nullptr when the records cannot be
// opened (OnStart then returns RecordsUnavailable and starts nothing).
using RecorderOpener =
    std::function<std::unique_ptr<RunRecorder>(const BatchOperations& operations)>;

}  // namespace kov::batch
