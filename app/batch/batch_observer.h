// What happens in a batch run, as the batch runner reports it: facts, not presentation.
// The GUI's batch page turns them into texts, colours, a progress range and a timer through
// BatchPagePolicy (batch_page_policy.h); kovctl prints them its own way; tests record them.
//
// Threading contract (see docs/batch.md):
// - Calls come from the GUI thread (the runner's handlers) and from the worker thread.
//   The runner never makes two calls at once: calls are serialised and arrive in the
//   order the runner makes them. An observer that updates widgets must post each call to
//   the GUI thread in that order (queued, also when called on the GUI thread itself).
// - No call may block waiting for the GUI thread: the GUI thread may be waiting for the
//   worker (CBatchRunner::StopWorker polls it). A failure is therefore reported here and
//   acknowledged later through CBatchRunner::AcknowledgeMessage.
// - After CBatchRunner::OnDestroy returns the runner makes no further call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kov::batch {

// The operations of a run, as chosen at Start (at least one is set).
struct BatchOperations {
    bool pkiInitialize = false;  // initialise the token for PKI use
    bool updateCdrom = false;    // rewrite the token's CD-ROM image
    bool operator==(const BatchOperations&) const = default;
};

// The statistics of the current showing of the page. total counts every token the run
// handled: success + failure + skipped.
struct BatchCounts {
    int total = 0;
    int success = 0;
    int failure = 0;
    int skipped = 0;  // already provisioned, left alone (AlreadyProvisioned=skip)
    bool operator==(const BatchCounts&) const = default;
};

// What the provisioning records said about a token's serial before its format: the
// serial's latest successful record.
struct PriorProvisioning {
    std::string station;      // the station that recorded it
    std::int64_t timeMs = 0;  // when: UTC, milliseconds since 1970
    // The shared store did not answer in time: only this station's records were asked.
    bool localOnly = false;
    bool operator==(const PriorProvisioning&) const = default;
};

// The token a format runs on, as the engine names it: its name in the engine's list and
// its stable id (device path), both empty when the engine cannot say (an engine without
// the station table, or an arrival whose token could not be opened).
struct FormattedToken {
    std::string name;
    std::string id;
    // Read from the token before its format when the run keeps records; nullopt when not
    // known (a token never initialised for PKI has no information file to read them from).
    std::optional<std::string> serial;
    std::optional<std::string> cosVersion;
    // The serial's latest success in the records, when there is one.
    std::optional<PriorProvisioning> previously;
    bool operator==(const FormattedToken&) const = default;
};

// One token's result.
struct FormatOutcome {
    int result = 0;        // the engine's FormatResult
    FormattedToken token;  // as OnFormatStarted named it
    // Read back after a successful PKI initialisation (which writes them), else as read
    // before the format; nullopt when not known.
    std::optional<std::string> serial;
    std::optional<std::string> cosVersion;
    std::int64_t timeMs = 0;      // when the result came: UTC, milliseconds since 1970
    std::int64_t durationMs = 0;  // from the start of FormatToken to its return
};

class BatchObserver {
  public:
    virtual ~BatchObserver() = default;

    // --- GUI thread -------------------------------------------------------------------
    // The page was shown: the counts are back to 0 and no run is going on the page's
    // behalf any more.
    virtual void OnCountsReset() = 0;
    // A run is about to start with these operations (the worker is started next).
    virtual void OnRunStarted(const BatchOperations& operations) = 0;
    // The run announced by OnRunStarted could not start (no worker thread).
    virtual void OnRunNotStarted() = 0;
    // The operator pressed Stop (a running token is not interrupted).
    virtual void OnStopped() = 0;

    // --- worker thread ----------------------------------------------------------------
    // The worker begins (true) or has finished (false) the work on one token, which Stop
    // cannot interrupt; false also when it goes on to wait for the next insertion.
    virtual void OnTokenWork(bool busy) = 0;
    // WaitDeviceChange returned kind (TOKEN_EVENT_ARRIVAL, TOKEN_EVENT_REMOVAL, 0 when no
    // wait was possible, anything else as the engine said).
    virtual void OnDeviceEvent(int kind) = 0;
    // The token that arrived will be formatted after the settle pause.
    virtual void OnTokenArrived() = 0;
    // A token was removed: the run waits for the next one.
    virtual void OnTokenRemoved() = 0;
    // FormatToken is about to run on the current device, which is token. Also reported,
    // with an empty token, when an arrival's token cannot be opened: the result is then
    // Failed without FormatToken.
    virtual void OnFormatStarted(const FormattedToken& token,
                                 const BatchOperations& operations) = 0;
    // The token's serial has a successful record and AlreadyProvisioned is skip: it is
    // not formatted (token.previously says where and when it was provisioned) and is
    // counted as skipped next. Not a failure: no message, no acknowledgement.
    virtual void OnTokenSkipped(const FormattedToken& token) = 0;
    // FormatToken returned outcome.result (a FormatResult), before it is judged and
    // counted; its record has been stored (or OnRecordNotStored follows).
    virtual void OnFormatResult(const FormatOutcome& outcome) = 0;
    // The token's result was Success for these operations (it is counted next).
    virtual void OnTokenSucceeded(const BatchOperations& operations) = 0;
    // The token failed with result (Failed, ImageUpdateFailed, PkiInitFailed or
    // ImageFileError). The worker now waits for CBatchRunner::AcknowledgeMessage (from
    // any thread, also from inside this call when nobody is there to read it). Must not
    // wait for the operator here.
    virtual void OnFailureAwaitingAcknowledgement(int result) = 0;
    // The failure was acknowledged (or the runner is being destroyed); it is counted next.
    virtual void OnFailureAcknowledged() = 0;
    // The counts changed (one more token judged or skipped).
    virtual void OnCountsChanged(const BatchCounts& counts) = 0;
    // The record of the last result could not be stored (error says why), after that
    // result was judged and counted. The runner has cleared its auto-batch flag: the run
    // ends instead of formatting tokens nobody would have a record of.
    virtual void OnRecordNotStored(const std::string& error) = 0;
    // The worker has ended its run (not reported when the run ends by OnDestroy).
    virtual void OnRunEnded() = 0;
};

}  // namespace kov::batch
