// The batch page's presentation of each fact the runner reports, fact by fact (the runner
// tests check the same lines in the order a run produces them).
#include "batch_page_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kovinit.h"
#include "recording_presenter.h"

namespace kov::batch {
namespace {

using ::testing::ElementsAreArray;

// The first flag is the PKI step and the second is CD-ROM, as the expected ranges show: PKI alone
// gives 10, CD-ROM alone 120, and both 130 = 10 + 120.
constexpr BatchOperations kBoth{true, true};
constexpr BatchOperations kPkiOnly{true, false};
constexpr BatchOperations kCdromOnly{false, true};

// A token whose serial the records know: provisioned on desk-2, as the shared store or
// this station's own records said.
FormattedToken ProvisionedBefore(bool localOnly) {
    FormattedToken token;
    token.name = "KX 0004 VSCR 1";
    token.serial = "4B56530000000002";
    // The page shows this time only to the minute, as "2026-12-13 04:35". localOnly picks the
    // text: 142 or 140 when the shared store knew the token, 143 or 141 when only this station's
    // records did.
    token.previously =
        PriorProvisioning{"desk-2", 1'797'136'512'345, localOnly};  // 2026-12-13T04:35:12.345Z
    return token;
}

// Pairs one fact with the exact lines the page logs for it.
struct Case {
    const char* name;
    // The fact is called on a fresh presenter through the observer interface that the runner
    // reports to.
    std::function<void(BatchObserver&)> fact;
    std::vector<std::string> shown;  // the view's calls, then the fact's own line if any
};

TEST(BatchPagePolicy, EachFactBecomesThePagesTextsColoursRangesAndTimer) {
    const std::vector<Case> cases = {
        {"counts reset",
         [](BatchObserver& o) { o.OnCountsReset(); },
         {"counts 0/0/0", "status 107 black"}},
        {"run started", [](BatchObserver& o) { o.OnRunStarted(kBoth); }, {"options off"}},
        {"run not started", [](BatchObserver& o) { o.OnRunNotStarted(); }, {"options on"}},
        {"stopped",
         [](BatchObserver& o) { o.OnStopped(); },
         {"status 107 unchanged", "options on"}},
        {"token work begins", [](BatchObserver& o) { o.OnTokenWork(true); }, {"stop off"}},
        {"token work ends", [](BatchObserver& o) { o.OnTokenWork(false); }, {"stop on"}},
        {"device event",
         [](BatchObserver& o) { o.OnDeviceEvent(TOKEN_EVENT_ARRIVAL); },
         {"event 1"}},
        {"arrived", [](BatchObserver& o) { o.OnTokenArrived(); }, {"status 123 black"}},
        {"removed", [](BatchObserver& o) { o.OnTokenRemoved(); }, {"pos 0", "status 113 black"}},
        {"format started, both",
         [](BatchObserver& o) { o.OnFormatStarted({}, kBoth); },
         {"timer start", "range 130/2", "pos 0", "status 123 black", "format started"}},
        {"format started, PKI",
         [](BatchObserver& o) { o.OnFormatStarted({}, kPkiOnly); },
         {"timer start", "range 10/2", "pos 0", "status 123 black", "format started"}},
        {"format started, CD-ROM",
         [](BatchObserver& o) { o.OnFormatStarted({}, kCdromOnly); },
         {"timer start", "range 120/2", "pos 0", "status 123 black", "format started"}},
        {"format started again, shared records",
         [](BatchObserver& o) { o.OnFormatStarted(ProvisionedBefore(false), kPkiOnly); },
         {"timer start", "range 10/2", "pos 0", "status 142 black desk-2 2026-12-13 04:35",
          "format started"}},
        {"format started again, this station's records",
         [](BatchObserver& o) { o.OnFormatStarted(ProvisionedBefore(true), kBoth); },
         {"timer start", "range 130/2", "pos 0", "status 143 black desk-2 2026-12-13 04:35",
          "format started"}},
        {"skipped, shared records",
         [](BatchObserver& o) { o.OnTokenSkipped(ProvisionedBefore(false)); },
         {"pos 0", "status 140 black desk-2 2026-12-13 04:35", "skipped"}},
        {"skipped, this station's records",
         [](BatchObserver& o) { o.OnTokenSkipped(ProvisionedBefore(true)); },
         {"pos 0", "status 141 black desk-2 2026-12-13 04:35", "skipped"}},
        {"unknown result",
         [](BatchObserver& o) {
             // 77 is a result with no status or message of its own in these cases. The page only
             // stops the timer and logs the result as given.
             o.OnFormatResult(FormatOutcome{77, {}, {}, {}, 0, 0});
         },
         {"timer stop", "result 77"}},
        {"success, both",
         [](BatchObserver& o) { o.OnTokenSucceeded(kBoth); },
         {"pos 130", "status 128 black"}},
        {"success, PKI",
         [](BatchObserver& o) { o.OnTokenSucceeded(kPkiOnly); },
         {"pos 10", "status 114 black"}},
        {"success, CD-ROM",
         [](BatchObserver& o) { o.OnTokenSucceeded(kCdromOnly); },
         {"pos 120", "status 129 black"}},
        {"ImageUpdateFailed",
         [](BatchObserver& o) { o.OnFailureAwaitingAcknowledgement(ImageUpdateFailed); },
         {"pos 0", "message 1049"}},
        {"PkiInitFailed",
         [](BatchObserver& o) { o.OnFailureAwaitingAcknowledgement(PkiInitFailed); },
         {"pos 0", "message 1050"}},
        {"Failed",
         [](BatchObserver& o) { o.OnFailureAwaitingAcknowledgement(Failed); },
         {"pos 0", "message 1051"}},
        {"ImageFileError",
         [](BatchObserver& o) { o.OnFailureAwaitingAcknowledgement(ImageFileError); },
         {"pos 0", "message 1052"}},
        {"acknowledged", [](BatchObserver& o) { o.OnFailureAcknowledged(); }, {"status 113 red"}},
        {"counts",
         [](BatchObserver& o) {
             // With three figures the fourth (skipped) is left at zero, and the line shows three
             // numbers. The next case gives four figures and the line gains a fourth number.
             o.OnCountsChanged({3, 2, 1});
         },
         {"counts 3/2/1"}},
        {"counts with a skipped token",
         [](BatchObserver& o) {
             o.OnCountsChanged({4, 2, 1, 1});
         },
         {"counts 4/2/1/1"}},
        {"record not stored",
         [](BatchObserver& o) { o.OnRecordNotStored("disk full"); },
         {"status 144 red", "record not stored"}},
        {"run ended", [](BatchObserver& o) { o.OnRunEnded(); }, {"options on", "ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new presenter for each case keeps one fact's lines out of the next case's log.
        RecordingPresenter presenter;  // the page's policy over a recording view
        // With this off, a failure's message stays unanswered, so the log ends at the message line
        // instead of going on with what an acknowledgement would show.
        presenter.autoAcknowledge = false;
        c.fact(presenter);
        // ElementsAreArray requires the same lines in the same order, with none missing or extra.
        EXPECT_THAT(presenter.Log(), ElementsAreArray(c.shown));
    }
}

}  // namespace
}  // namespace kov::batch
