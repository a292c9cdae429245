/*
 * Maps each fact the batch runner reports to calls on a BatchPageView and keeps no state of its
 * own. Each observer call becomes status text and colour, counters, progress range and position, a
 * timer start or stop, or button enabling, in the order the runner makes them. Free helpers choose
 * the progress range, the failure message and the already-provisioned text.
 */
#include "batch_page_policy.h"

#include <chrono>
#include <cstdio>

#include "kovinit.h"

namespace kov::batch {
namespace {

// "2026-12-13 04:35" (UTC): the status line holds one line, so the minute is enough.
std::string ShortUtc(std::int64_t timeMs) {
    using namespace std::chrono;
    // floor<days> keeps times before 1970 on the right date, and time - day is the time since that
    // UTC midnight, cut to the minute. Example: 90061000 ms gives 1970-01-02 and 01:01, with the
    // seconds dropped.
    const sys_time<milliseconds> time{milliseconds(timeMs)};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<minutes>(time - day)};
    char text[32];
    // 32 bytes hold the 16 characters of a four-digit year plus the terminator; snprintf truncates
    // a longer year instead of overflowing.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()));
    return text;
}

// The "already provisioned" text of prior: the shared records' or this station's own.
void ShowPrior(BatchPageView& view, const PriorProvisioning& prior, int sharedText, int localText) {
    const TextWithArguments text = PriorProvisioningText(prior, sharedText, localText);
    view.ShowStatusWith(text.stringId, StatusColour::Black, text.arguments);
}

}  // namespace

TextWithArguments PriorProvisioningText(const PriorProvisioning& prior, int sharedText,
                                        int localText) {
    // localOnly picks the local text; %1 is the station and %2 the UTC time to the minute.
    return {prior.localOnly ? localText : sharedText, {prior.station, ShortUtc(prior.timeMs)}};
}

int ProgressRange(const BatchOperations& operations) {
    // Both flags give 130, PKI alone gives 10, and anything else gives the CD-ROM range of 120,
    // also when neither flag is set.
    return operations.pkiInitialize && operations.updateCdrom ? kProgressBoth
           : operations.pkiInitialize                         ? kProgressPkiOnly
                                                              : kProgressCdromOnly;
}

int FailureTextOf(int result) {
    switch (result) {
        case ImageUpdateFailed:
            return IDS_UPDATE_ISO_FAILED;
        case PkiInitFailed:
            return IDS_FORMAT_PKI_FAILED;
        case ImageFileError:
            return IDS_IMAGE_FILE_ERROR;
        // Failed and any unknown value both get the internal-error text.
        default:
            return IDS_INTERNAL_ERROR;
    }
}

void BatchPagePolicy::OnCountsReset() {
    view_.ShowCounts(BatchCounts{});
    view_.ShowStatus(IDS_INSERT_AND_START, StatusColour::Black);
}

void BatchPagePolicy::OnRunStarted(const BatchOperations&) {
    view_.SetOptionsEnabled(false);
}

void BatchPagePolicy::OnRunNotStarted() {
    view_.SetOptionsEnabled(true);
}

void BatchPagePolicy::OnStopped() {
    // Unchanged keeps a red line red after an acknowledged failure.
    view_.ShowStatus(IDS_INSERT_AND_START, StatusColour::Unchanged);
    view_.SetOptionsEnabled(true);
}

void BatchPagePolicy::OnTokenWork(bool busy) {
    // Stop is offered only while it can take effect.
    view_.SetStopEnabled(!busy);
}

// Raw device events show nothing here; arrival and removal come through their own calls.
void BatchPagePolicy::OnDeviceEvent(int) {}

void BatchPagePolicy::OnTokenArrived() {
    view_.ShowStatus(IDS_INITIALIZING, StatusColour::Black);
}

void BatchPagePolicy::OnTokenRemoved() {
    view_.SetProgressPosition(0);
    view_.ShowStatus(IDS_ATTACH_USBKEY, StatusColour::Black);
}

void BatchPagePolicy::OnTokenSkipped(const FormattedToken& token) {
    view_.SetProgressPosition(0);
    // The runner reports a skip only when previously is set; value_or would otherwise show an
    // empty station and 1970-01-01 00:00 with the shared text.
    ShowPrior(view_, token.previously.value_or(PriorProvisioning{}), IDS_SKIPPED_PROVISIONED,
              IDS_SKIPPED_PROVISIONED_LOCAL);
}

void BatchPagePolicy::OnFormatStarted(const FormattedToken& token,
                                      const BatchOperations& operations) {
    view_.StartOperationTimer();
    // The range is set before the position because SetProgressRange leaves the position alone; the
    // reset to 0 then starts each token's bar empty.
    view_.SetProgressRange(ProgressRange(operations), kProgressStep);
    view_.SetProgressPosition(0);
    if (token.previously) {
        ShowPrior(view_, *token.previously, IDS_INITIALIZING_AGAIN, IDS_INITIALIZING_AGAIN_LOCAL);
    } else {
        view_.ShowStatus(IDS_INITIALIZING, StatusColour::Black);
    }
}

void BatchPagePolicy::OnFormatResult(const FormatOutcome&) {
    // Any result, also one that is neither shown nor counted: the operator then sees the
    // last "Initializing" line and the bar where the timer left it.
    view_.StopOperationTimer();
}

void BatchPagePolicy::OnTokenSucceeded(const BatchOperations& operations) {
    const int text = operations.pkiInitialize && operations.updateCdrom ? IDS_SUCCESS_BOTH
                     : operations.pkiInitialize                         ? IDS_SUCCESS_PKI
                                                                        : IDS_SUCCESS_CDROM;
    // Filling the bar to its maximum shows completion wherever the timer left it.
    view_.SetProgressPosition(ProgressRange(operations));
    view_.ShowStatus(text, StatusColour::Black);
}

void BatchPagePolicy::OnFailureAwaitingAcknowledgement(int result) {
    view_.SetProgressPosition(0);
    // The bar is emptied before the message is raised; the worker stays blocked until the view
    // arranges AcknowledgeMessage.
    view_.RaiseErrorMessage(FailureTextOf(result));
}

void BatchPagePolicy::OnFailureAcknowledged() {
    // The line stays red until a later Black status replaces it.
    view_.ShowStatus(IDS_ATTACH_USBKEY, StatusColour::Red);
}

void BatchPagePolicy::OnCountsChanged(const BatchCounts& counts) {
    view_.ShowCounts(counts);
}

void BatchPagePolicy::OnRecordNotStored(const std::string&) {
    // The error text is not shown; only the fixed message, in red.
    view_.ShowStatus(IDS_RECORD_FAILED, StatusColour::Red);
}

void BatchPagePolicy::OnRunEnded() {
    view_.SetOptionsEnabled(true);
}

}  // namespace kov::batch
