// What a batch run shows, as the batch runner reports it. The GUI's batch page is one
// presenter, kovctl another; tests record the calls.
//
// Threading contract (see docs/batch.md):
// - Calls come from the GUI thread (the runner's handlers) and from the worker thread.
//   The runner never makes two calls at once: calls are serialised and arrive in the
//   order the runner makes them. A presenter that updates widgets must post each call to
//   the GUI thread in that order (queued, also when called on the GUI thread itself).
// - No call may block waiting for the GUI thread: the GUI thread may be waiting for the
//   worker (CBatchRunner::StopWorker polls it). The modal error message is therefore
//   raised here and answered later through CBatchRunner::AcknowledgeMessage.
// - After CBatchRunner::OnDestroy returns the runner makes no further call.
#pragma once

#include <string>

namespace kov::batch {

// Text ids of the program's string table that the runner shows.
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

// The operation timer the presenter runs while the engine formats a token: every period
// it advances the progress position by the step last given to SetProgressRange, starting
// over from 0 when a step passes the maximum.
inline constexpr int kOperationTimerId = 1000;
inline constexpr int kOperationTimerPeriodMs = 1000;

// Status-line colour: black for progress and success, red after a failure; Unchanged
// keeps the colour the line has.
enum class StatusColour { Unchanged, Black, Red };

// The statistics of the current showing of the page.
struct BatchCounts {
    int total = 0;
    int success = 0;
    int failure = 0;
    bool operator==(const BatchCounts&) const = default;
};

// The token a format runs on, as the engine names it: its name in the engine's list and
// its stable id (device path), both empty when the engine cannot say (an engine without
// the station table, or an arrival whose token could not be opened).
struct FormattedToken {
    std::string name;
    std::string id;
    bool operator==(const FormattedToken&) const = default;
};

class BatchPresenter {
  public:
    virtual ~BatchPresenter() = default;

    // The status line shows the string-table text stringId, in colour.
    virtual void ShowStatus(int stringId, StatusColour colour) = 0;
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
    // CBatchRunner::AcknowledgeMessage (from any thread, also from inside this call when
    // nobody is there to read it). The worker waits for that answer.
    virtual void RaiseErrorMessage(int stringId) = 0;

    // Notifications for front ends that report events rather than widgets (kovctl).
    // All come from the worker thread; the default does nothing.
    // WaitDeviceChange returned kind (TOKEN_EVENT_ARRIVAL, TOKEN_EVENT_REMOVAL, 0 when
    // no wait was possible, anything else as the engine said).
    virtual void OnDeviceEvent(int /*kind*/) {}
    // FormatToken is about to run on the current device, which is token. Also called, with
    // an empty token, when an arrival's token cannot be opened: the result is then Failed
    // without FormatToken.
    virtual void OnFormatStarted(const FormattedToken& /*token*/) {}
    // FormatToken returned result (a FormatResult); called before the result is shown.
    virtual void OnFormatResult(int /*result*/) {}
    // The worker has ended its run (not called when the run ends by OnDestroy).
    virtual void OnRunEnded() {}
};

}  // namespace kov::batch
