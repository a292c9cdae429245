// How the batch page presents a run: the string-table texts, the status line's colour, the
// progress range and step, and the operation timer that go with each fact the batch runner
// reports. Qt-free; the page implements BatchPageView with its widgets.
#pragma once

#include <string>
#include <vector>

#include "batch_observer.h"

namespace kov::batch {

// Text ids of the program's string table that the page shows for a run.
inline constexpr int IDS_INSERT_AND_START = 107;    // "Please insert USBKey and click "Start"..."
inline constexpr int IDS_ATTACH_USBKEY = 113;       // "Please attach USBKey"
inline constexpr int IDS_SUCCESS_PKI = 114;         // success, PKI initialisation only
inline constexpr int IDS_TOOL_TITLE = 115;          // title and message-box caption
inline constexpr int IDS_INITIALIZING = 123;        // "Initializing, please wait..."
inline constexpr int IDS_CONFIG_FAILED = 126;       // settings failed to load or are wrong
inline constexpr int IDS_SUCCESS_BOTH = 128;        // success, PKI and CD-ROM update
inline constexpr int IDS_SUCCESS_CDROM = 129;       // success, CD-ROM update only
inline constexpr int IDS_UPDATE_ISO_FAILED = 1049;  // result ImageUpdateFailed
inline constexpr int IDS_FORMAT_PKI_FAILED = 1050;  // result PkiInitFailed
inline constexpr int IDS_INTERNAL_ERROR = 1051;     // result Failed
inline constexpr int IDS_IMAGE_FILE_ERROR = 1052;   // result ImageFileError
// A token already provisioned (%1 the station, %2 the time): skipped, or initialised
// again; the _LOCAL texts add that only this station's records could be asked.
inline constexpr int IDS_SKIPPED_PROVISIONED = 140;
inline constexpr int IDS_SKIPPED_PROVISIONED_LOCAL = 141;
inline constexpr int IDS_INITIALIZING_AGAIN = 142;
inline constexpr int IDS_INITIALIZING_AGAIN_LOCAL = 143;
inline constexpr int IDS_RECORD_FAILED = 144;        // a result's record was not stored
inline constexpr int IDS_RECORDS_UNAVAILABLE = 145;  // the run's records cannot be opened

// The operation timer the page runs while the engine formats a token: every period it
// advances the progress position by the step last given to SetProgressRange, starting
// over from 0 when a step passes the maximum.
inline constexpr int kOperationTimerId = 1000;
inline constexpr int kOperationTimerPeriodMs = 1000;

// Progress ranges of one token: both operations, PKI only, CD-ROM only; step per tick.
inline constexpr int kProgressBoth = 130;
inline constexpr int kProgressPkiOnly = 10;
inline constexpr int kProgressCdromOnly = 120;
inline constexpr int kProgressStep = 2;

// The progress range of one token with these operations.
int ProgressRange(const BatchOperations& operations);

// The message for a failed format result (ImageUpdateFailed, PkiInitFailed,
// ImageFileError; any other value: the internal error), as the batch page raises it and
// the station page shows it on a tile.
int FailureTextOf(int result);

// A string-table text with the arguments for its %1, %2, ... (UTF-8), in order.
struct TextWithArguments {
    int stringId = 0;
    std::vector<std::string> arguments;
    bool operator==(const TextWithArguments&) const = default;
};

// The text of an earlier provisioning: sharedText, or localText when only this station's
// records were asked, with the station and the time to the minute ("2026-12-13 04:35", UTC).
TextWithArguments PriorProvisioningText(const PriorProvisioning& prior, int sharedText,
                                        int localText);

// Status-line colour: black for progress and success, red after a failure; Unchanged
// keeps the colour the line has.
enum class StatusColour { Unchanged, Black, Red };

// The batch page's widgets as the policy drives them. Calls arrive as the runner reports
// (serialised, from the GUI or the worker thread; see batch_observer.h).
class BatchPageView {
  public:
    virtual ~BatchPageView() = default;

    // The status line shows the string-table text stringId, in colour.
    virtual void ShowStatus(int stringId, StatusColour colour) = 0;
    // The same with %1, %2, ... in the text replaced by arguments (UTF-8), in order.
    virtual void ShowStatusWith(int stringId, StatusColour colour,
                                const std::vector<std::string>& arguments) = 0;
    // The three counters show these values ("%d"; success in blue, failure in red).
    virtual void ShowCounts(const BatchCounts& counts) = 0;
    // The progress bar's range becomes 0..maximum with this step; the position is not
    // changed by this call.
    virtual void SetProgressRange(int maximum, int step) = 0;
    virtual void SetProgressPosition(int position) = 0;
    // Start / stop the operation timer (kOperationTimerId, kOperationTimerPeriodMs).
    virtual void StartOperationTimer() = 0;
    virtual void StopOperationTimer() = 0;
    // true: the three option boxes and Start enabled, Stop disabled (the page's
    // EnableOptions); false: the reverse (DisableOptions).
    virtual void SetOptionsEnabled(bool enabled) = 0;
    // Stop alone enabled or disabled.
    virtual void SetStopEnabled(bool enabled) = 0;
    // Raise the modal error message: text stringId, caption IDS_TOOL_TITLE, error icon,
    // OK. Must not wait for the operator here; when the operator has closed it, call
    // CBatchRunner::AcknowledgeMessage. The worker waits for that answer.
    virtual void RaiseErrorMessage(int stringId) = 0;
};

// The runner's facts as the batch page shows them. Holds no state of its own; every call
// is forwarded at once, on the caller's thread.
class BatchPagePolicy final : public BatchObserver {
  public:
    explicit BatchPagePolicy(BatchPageView& view) : view_(view) {}

    void OnCountsReset() override;
    void OnRunStarted(const BatchOperations& operations) override;
    void OnRunNotStarted() override;
    void OnStopped() override;
    void OnTokenWork(bool busy) override;
    void OnDeviceEvent(int kind) override;
    void OnTokenArrived() override;
    void OnTokenRemoved() override;
    void OnTokenSkipped(const FormattedToken& token) override;
    void OnFormatStarted(const FormattedToken& token, const BatchOperations& operations) override;
    void OnFormatResult(const FormatOutcome& outcome) override;
    void OnTokenSucceeded(const BatchOperations& operations) override;
    void OnFailureAwaitingAcknowledgement(int result) override;
    void OnFailureAcknowledged() override;
    void OnCountsChanged(const BatchCounts& counts) override;
    void OnRecordNotStored(const std::string& error) override;
    void OnRunEnded() override;

  private:
    BatchPageView& view_;
};

}  // namespace kov::batch
