// kovctl station's presenter fed with a run's facts: the live view as a terminal shows it
// (the output is played on a small screen model that understands the view's ANSI
// sequences), the JSON events, and the plain lines without a terminal.
#include "station_presenter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kovstation.h"

namespace {

using kov::cli::CStationPresenter;
using kov::cli::StationConsoleOptions;
using kov::station::SlotState;
using kov::station::StationSlot;
using nlohmann::json;

// The lines a terminal shows after the text: CR, LF, ESC [ n A (cursor up) and ESC [ J
// (erase to the end of the screen) are played; anything else is written at the cursor,
// which wraps to the next row after `width` characters (0: never), as a terminal does.
std::vector<std::string> Screen(const std::string& text, std::size_t width = 0) {
    // The screen starts with one empty row, which holds the text until the first LF or wrap.
    std::vector<std::string> lines(1);
    size_t row = 0;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
            column = 0;
            if (row == lines.size()) {
                lines.emplace_back();
            }
        } else if (c == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            // Reads the optional number after ESC [; with no digits the count is 1, as for a plain
            // ESC [ A.
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            const int n = end > i + 2 ? std::stoi(text.substr(i + 2, end - i - 2)) : 1;
            // When the text ends right after the digits, text[end] is the string's terminating
            // null, which matches neither A nor J.
            if (text[end] == 'A') {
                // Moving up stops at the top row: with row 1 and n 3, row becomes 0, not a
                // wrapped-around value.
                row -= std::min<size_t>(row, static_cast<size_t>(n));
            } else if (text[end] == 'J') {
                // Erases from the cursor: the rest of the current row and every row below it.
                // After a CR, column is 0, so the whole row is cleared.
                lines[row].resize(column);
                lines.resize(row + 1);
            }
            // The loop's ++i then steps past the command letter.
            i = end;
        } else {
            // A character that would land past the last column goes to the start of the next row
            // first, so with width 60 the 61st character of a line starts row 1.
            if (width > 0 && column == width) {
                ++row;
                column = 0;
                if (row == lines.size()) {
                    lines.emplace_back();
                }
            }
            std::string& line = lines[row];
            if (line.size() < column + 1) {
                // Pads with spaces when the cursor sits past the row's end, so a short row can be
                // written at any column.
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    // Output that ends with LF leaves an empty row after it; dropping it makes the count equal the
    // lines shown.
    if (lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Both the id and the name carry the slot number, so each slot's output can be told apart.
StationSlot Slot(uint64_t number, SlotState state) {
    StationSlot slot;
    slot.number = number;
    slot.id = "/bus/tok" + std::to_string(number);
    slot.name = "KX 0004 VSCR " + std::to_string(number);
    slot.state = state;
    return slot;
}

// done out of total within the given phase; the presenter derives the percentage from these.
StationSlot Formatting(uint64_t number, uint32_t phase, uint64_t done, uint64_t total) {
    StationSlot slot = Slot(number, SlotState::Formatting);
    slot.phase = phase;
    slot.done = done;
    slot.total = total;
    return slot;
}

// Fixed COS version and duration so that the expected result text can be exact.
StationSlot Succeeded(uint64_t number, const std::string& serial) {
    StationSlot slot = Slot(number, SlotState::Succeeded);
    slot.serial = serial;
    slot.cosVersion = "1.3";
    slot.result = Success;
    slot.durationMs = 1500;
    return slot;
}

// The outcome the runner reports with a slot's result.
kov::batch::FormatOutcome Outcome(const StationSlot& slot) {
    // The time is a constant, so the output does not depend on the clock.
    kov::batch::FormatOutcome outcome;
    outcome.result = slot.result;
    outcome.token = {slot.name, slot.id, std::nullopt, std::nullopt, std::nullopt};
    outcome.serial = slot.serial;
    outcome.cosVersion = slot.cosVersion;
    outcome.timeMs = 1'781'289'605'123;
    outcome.durationMs = slot.durationMs;
    return outcome;
}

// The facts of a small run: two tokens, one succeeds, the other is pulled while its image
// is written (its result, then its removal).
void PlayRun(CStationPresenter& presenter) {
    // Both operations are on, so results list pki and cdrom.
    const kov::station::StationOperations both{true, true};
    presenter.OnRunStarted(both);
    presenter.OnSlotChanged(Slot(1, SlotState::Attached));
    presenter.OnSlotChanged(Slot(2, SlotState::Attached));
    presenter.OnSlotChanged(Slot(1, SlotState::Settling));
    presenter.OnSlotChanged(Slot(2, SlotState::Settling));
    // 101 image updates for slot 1: the JSON events keep only every tenth percent, and the plain
    // lines only the phase change.
    for (uint64_t done = 0; done <= 100; ++done) {
        presenter.OnSlotChanged(Formatting(1, KOV_PHASE_IMAGE, done, 100));
    }
    presenter.OnSlotChanged(Formatting(1, KOV_PHASE_PKI, 0, 10));
    presenter.OnSlotChanged(Formatting(2, KOV_PHASE_IMAGE, 45, 100));
    const StationSlot success = Succeeded(1, "4B56530000000001");
    presenter.OnSlotChanged(success);
    presenter.OnTokenResult(success, Outcome(success));
    // Counts are given as total, success, failure, matching the Total/Success/Failure line.
    presenter.OnCountsChanged({1, 1, 0});
    StationSlot failed = Slot(2, SlotState::Failed);
    failed.result = ImageUpdateFailed;
    presenter.OnSlotChanged(failed);
    presenter.OnTokenResult(failed, Outcome(failed));
    presenter.OnCountsChanged({2, 1, 1});
    // The same slot is reported again as removed after its failure.
    failed.state = SlotState::Removed;
    presenter.OnSlotChanged(failed);
    presenter.OnRunEnded(kov::station::StationEnd::Stopped);
}

TEST(StationPresenterTest, TheLiveViewKeepsOneLinePerTokenUnderTheResults) {
    std::ostringstream out;
    std::ostringstream err;
    StationConsoleOptions options;
    options.live = true;
    // Live mode turns on the redrawn view; no column count is given, so the lines are not cut.
    CStationPresenter presenter(options, out, err, nullptr);

    presenter.OnSlotChanged(Slot(1, SlotState::Attached));
    presenter.OnSlotChanged(Formatting(1, KOV_PHASE_IMAGE, 45, 100));
    presenter.OnSlotChanged(Slot(2, SlotState::Settling));
    std::vector<std::string> screen = Screen(out.str());
    // Three rows: one per token and the counts line below them.
    ASSERT_EQ(screen.size(), 3u) << out.str();
    EXPECT_EQ(screen[0].rfind("#1 KX 0004 VSCR 1  -", 0), 0u) << screen[0];
    // 45% of a 20-cell bar is 9 filled cells followed by 11 empty ones.
    EXPECT_NE(screen[0].find("[#########-----------] formatting: CD-ROM image 45%"),
              std::string::npos)
        << screen[0];
    EXPECT_NE(screen[1].find("#2 KX 0004 VSCR 2"), std::string::npos);
    EXPECT_NE(screen[1].find("settling"), std::string::npos);
    EXPECT_EQ(screen[2], "Total: 0  Success: 0  Failure: 0");

    // A result scrolls above the view; the token's line stays until it is taken out.
    const StationSlot success = Succeeded(1, "4B56530000000001");
    presenter.OnSlotChanged(success);
    presenter.OnTokenResult(success, Outcome(success));
    presenter.OnCountsChanged({1, 1, 0});
    StationSlot removed = Slot(2, SlotState::Removed);
    presenter.OnSlotChanged(removed);
    screen = Screen(out.str());
    // The result line is now above the view, token 1's line stays, and token 2's line is removed,
    // so there are still three rows.
    ASSERT_EQ(screen.size(), 3u) << out.str() << "token 2's line is gone";
    EXPECT_EQ(screen[0], "#1 KX 0004 VSCR 1: Success (serial 4B56530000000001, COS 1.3, 1500 ms)");
    EXPECT_EQ(
        screen[1].rfind("#1 KX 0004 VSCR 1  4B56530000000001  [####################] Success", 0),
        0u)
        << screen[1];
    EXPECT_EQ(screen[2], "Total: 1  Success: 1  Failure: 0");

    // The true argument marks the run as interrupted.
    presenter.PrintSummary({1, 1, 0}, true);
    screen = Screen(out.str());
    EXPECT_EQ(screen.back(), "Total: 1  Success: 1  Failure: 0  (interrupted)");
    // Only the result line and the summary remain; the token line and the counts line were erased.
    EXPECT_EQ(screen.size(), 2u) << "the live view was erased for the summary";
    EXPECT_TRUE(err.str().empty());
}

// On a terminal narrower than the lines each line is cut to fit: a wrapped line would take
// two rows, which the redraw cannot take back, and the view would creep down the screen.
TEST(StationPresenterTest, TheLiveViewFitsANarrowTerminal) {
    constexpr std::size_t kWidth = 60;
    std::ostringstream out;
    std::ostringstream err;
    StationConsoleOptions options;
    options.live = true;
    // The presenter asks for the width through this callback; the screen model wraps at the same
    // width.
    options.columns = [] { return static_cast<int>(kWidth); };
    CStationPresenter presenter(options, out, err, nullptr);
    StationSlot named = Slot(2, SlotState::Settling);
    named.name = "KX 0004 VSCR 2 with a rather long name";
    presenter.OnSlotChanged(Slot(1, SlotState::Attached));
    presenter.OnSlotChanged(named);
    // Eleven redraws: if a wrapped line took two rows, each redraw would leave rows behind and the
    // screen would grow past three rows.
    for (uint64_t done = 0; done <= 100; done += 10) {
        presenter.OnSlotChanged(Formatting(1, KOV_PHASE_IMAGE, done, 100));
        presenter.OnCountsChanged({0, 0, 0});
    }
    const std::vector<std::string> screen = Screen(out.str(), kWidth);
    ASSERT_EQ(screen.size(), 3u) << out.str();
    EXPECT_EQ(screen[0].rfind("#1 KX 0004 VSCR 1  -", 0), 0u) << screen[0];
    EXPECT_EQ(screen[1].rfind("#2 KX 0004 VSCR 2 with", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2], "Total: 0  Success: 0  Failure: 0");
}

TEST(StationPresenterTest, JsonEventsCarryTheTokenIdAndSerial) {
    std::ostringstream out;
    std::ostringstream err;
    StationConsoleOptions options;
    options.json = true;
    CStationPresenter presenter(options, out, err, nullptr);
    PlayRun(presenter);
    presenter.PrintSummary({2, 1, 1}, false);

    std::vector<json> events;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        // Each line must be a complete JSON object; parse throws otherwise, which fails the test.
        events.push_back(json::parse(line));
    }
    std::vector<std::string> states;
    std::vector<int> progress;
    std::vector<json> results;
    for (const json& event : events) {
        if (event["event"] == "slot") {
            // Both keys are present on every slot event, even when serial has no value yet.
            ASSERT_TRUE(event.contains("id") && event.contains("serial")) << event;
            states.push_back(std::to_string(event["slot"].get<int>()) + " " +
                             event["state"].get<std::string>());
        } else if (event["event"] == "progress" && event["slot"] == 1 &&
                   event["phase"] == "image") {
            progress.push_back(event["percent"]);
        } else if (event["event"] == "result") {
            results.push_back(event);
        }
    }
    // Formatting appears once per slot although slot 1 sent 101 formatting updates; progress goes
    // to its own events.
    EXPECT_EQ(states, (std::vector<std::string>{"1 attached", "2 attached", "1 settling",
                                                "2 settling", "1 formatting", "2 formatting",
                                                "1 succeeded", "2 failed", "2 removed"}));
    // Every tenth of the way, not every step.
    EXPECT_EQ(progress, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["id"], "/bus/tok1");
    EXPECT_EQ(results[0]["slot"], 1);
    EXPECT_EQ(results[0]["serial"], "4B56530000000001");
    EXPECT_EQ(results[0]["cos_version"], "1.3");
    EXPECT_EQ(results[0]["result_name"], "Success");
    EXPECT_EQ(results[0]["operations"], json({"pki", "cdrom"}));
    EXPECT_EQ(results[1]["id"], "/bus/tok2");
    // The failed token has no serial, so its serial is JSON null rather than absent.
    EXPECT_TRUE(results[1]["serial"].is_null());
    EXPECT_EQ(results[1]["result_name"], "ImageUpdateFailed");
    // The summary is the last event; skipped and uncounted are 0, and interrupted is false because
    // PrintSummary got false.
    EXPECT_EQ(events.back(), json({{"event", "summary"},
                                   {"total", 2},
                                   {"success", 1},
                                   {"failure", 1},
                                   {"skipped", 0},
                                   {"uncounted", 0},
                                   {"interrupted", false}}));
}

TEST(StationPresenterTest, WithoutATerminalEachChangeIsOnePlainLine) {
    std::ostringstream out;
    std::ostringstream err;
    // Default options: neither live nor JSON, so every change is written as one plain line.
    CStationPresenter presenter({}, out, err, nullptr);
    PlayRun(presenter);
    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    // Plain output carries no escape sequences.
    EXPECT_EQ(out.str().find('\033'), std::string::npos);
    // The first line is the run banner; formatting gets one line per phase change, not per
    // percent; the failed slot shows 0 ms because its duration was never set; OnRunEnded adds no
    // line here.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "station: every token attached is provisioned once; Ctrl-C stops",
                         "#1 KX 0004 VSCR 1: attached",
                         "#2 KX 0004 VSCR 2: attached",
                         "#1 KX 0004 VSCR 1: settling",
                         "#2 KX 0004 VSCR 2: settling",
                         "#1 KX 0004 VSCR 1: formatting: image",
                         "#1 KX 0004 VSCR 1: formatting: pki",
                         "#2 KX 0004 VSCR 2: formatting: image",
                         "#1 KX 0004 VSCR 1: Success (serial 4B56530000000001, COS 1.3, 1500 ms)",
                         "#2 KX 0004 VSCR 2: Update ISO failed (0 ms)",
                         "#2 KX 0004 VSCR 2: removed",
                     }));
}

}  // namespace
