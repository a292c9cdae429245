// The batch page without an engine: settings loading and message 126, the option boxes,
// the one-time button arrangement, Start's silent refusals, the operation timer, and the
// presenter calls reaching the widgets on the GUI thread only.
#include "initialization_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <thread>

#include "shell/fast_clock_platform.h"
#include "shell/page_test_support.h"
#include "string_table.h"

namespace {

using kov::batch::BatchCounts;
using kov::batch::StatusColour;
using kov::testing::FastClockPlatform;
using kov::testing::MessageRecorder;
using kov::testing::ScratchDirectory;
using kov::testing::SettingsText;

// Fixture run before each test: an English string table, a forgotten button arrangement, a
// fast-clock platform whose engine library is reported missing, a scratch folder for settings and
// image files, and a recorder of the message ids the page raises.
class InitializationPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetResourceLanguage(ResourceLanguage::English);
        // The arrangement is remembered beyond a single page object, so without forgetting it here
        // the first showing in an earlier test would decide where the buttons sit in this one.
        CInitializationPage::ForgetButtonArrangement();
        platform.libraryMissing = true;  // nothing here may reach an engine
    }
    // Clearing the language undoes the English chosen in SetUp, so later suites do not inherit it.
    void TearDown() override { SetResourceLanguage(std::nullopt); }

    // A page reading `settings` (no file when empty), shown, its posted updates applied.
    std::unique_ptr<CInitializationPage> ShowPage(const std::string& settings) {
        auto page = std::make_unique<CInitializationPage>(nullptr, platform);
        // An empty text points the page at a name never written in the scratch folder, so loading
        // finds no file; any other text is first written out as kovformat.ini.
        page->SetSettingsFile(settings.empty() ? dir.File("missing.ini")
                                               : dir.Write("kovformat.ini", settings));
        page->show();
        // Processing events applies the updates the page posted while it was being shown, before
        // the test reads any widget.
        QApplication::processEvents();
        return page;
    }
    // Fixed order used by every comparison below: auto-batch, CD-ROM update, PKI initialise.
    static std::array<bool, 3> Boxes(const CInitializationPage& page) {
        return {page.AutoBatchBox().isChecked(), page.UpdateCdromBox().isChecked(),
                page.PkiInitializeBox().isChecked()};
    }

    FastClockPlatform platform;
    ScratchDirectory dir{"kov_page"};
    MessageRecorder messages;
};

TEST_F(InitializationPageTest, ShowingLoadsTheOptionsAndArrangesTheButtonsOncePerRun) {
    struct Case {
        bool autoBatch;
        bool stopShown;  // the first arrangement decides for the whole program run
    };
    // Each case forgets the arrangement first, so both auto-batch values get to be the first
    // showing of the run.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.autoBatch);
        CInitializationPage::ForgetButtonArrangement();
        // Both image files must exist: a missing image file raises message 126, as the next test
        // shows.
        dir.Write("image.iso", "iso");
        dir.Write("image.sig", "sig");
        auto page = ShowPage(SettingsText(c.autoBatch, true, true));
        EXPECT_TRUE(messages.ids.empty());
        EXPECT_EQ(Boxes(*page), (std::array<bool, 3>{c.autoBatch, true, true}));
        EXPECT_EQ(page->Runner().AutoBatch(), c.autoBatch);
        // A good load leaves the prompt string 107 in black on the status label.
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(107));
        EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
        // Stop's place is taken before the checks because, when Stop is hidden, Start is expected
        // to have moved onto exactly that rectangle.
        const QRect stopPlace = page->StopButton().geometry();
        EXPECT_EQ(page->StopButton().isVisible(), c.stopShown);
        EXPECT_EQ(page->StartButton().geometry(), c.stopShown ? page->StartRect() : stopPlace);
        EXPECT_TRUE(page->StartButton().isEnabled());
        if (c.stopShown) {
            EXPECT_FALSE(page->StopButton().isEnabled());
        }
        EXPECT_EQ(page->Settings().Values().isoPath, dir.File("image.iso"));

        // Shown again with the other auto-batch value: the boxes and the run follow the
        // file, the buttons stay where the first arrangement put them.
        page->hide();
        EXPECT_FALSE(page->Runner().AutoBatch()) << "hiding ends the run's auto-batch mode";
        // SettingsText takes auto-batch, then PKI, then CD-ROM update, so (!autoBatch, true,
        // false) comes back as the boxes {!autoBatch, false, true}.
        dir.Write("kovformat.ini", SettingsText(!c.autoBatch, true, false));
        page->show();
        QApplication::processEvents();
        EXPECT_EQ(Boxes(*page), (std::array<bool, 3>{!c.autoBatch, false, true}));
        EXPECT_EQ(page->Runner().AutoBatch(), !c.autoBatch);
        // The buttons are not rearranged on this second showing, whatever the file now says.
        EXPECT_EQ(page->StopButton().isVisible(), c.stopShown);
        EXPECT_EQ(page->StartButton().geometry(), c.stopShown ? page->StartRect() : stopPlace);
    }
}

TEST_F(InitializationPageTest, ASettingsSectionThatFailsShowsMessage126AndStopsThere) {
    struct Case {
        const char* name;
        std::string settings;
        std::array<bool, 3> boxes;  // as shown after the failure
        bool runnerAutoBatch;       // BatchFormat reaches the run once its section loaded
    };
    // The cases fail at successive sections: no file, a flag value the reader rejects, a file with
    // no PKI section, and an image path that does not exist. The boxes show how far loading got:
    // nothing is ticked until the format options section has loaded.
    const Case cases[] = {
        {"no file", "", {false, false, false}, false},
        {"bad flag",
         "[Format Options]\nBatchFormat=yes\nPKIFormat=true\nUpdateISO=false\n",
         {false, false, false},
         false},
        {"PKI section missing",
         "[Format Options]\nBatchFormat=true\nPKIFormat=true\nUpdateISO=true\n",
         {true, true, true},
         true},
        {"image file missing",
         SettingsText(true, true, true, "none.iso"),
         {true, true, true},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every case, so each case must raise its own 126.
        messages.ids.clear();
        auto page = ShowPage(c.settings);
        // Exactly one id: loading reports the first failing section and does not go on to report
        // later ones.
        EXPECT_EQ(messages.ids, std::vector<int>{126});
        EXPECT_EQ(Boxes(*page), c.boxes);
        // The arrangement did not happen: it is still owed to the next good showing.
        EXPECT_TRUE(page->StopButton().isVisible());
        EXPECT_EQ(page->StartButton().geometry(), page->StartRect());
        // A worker still waiting for the next token keeps going with BatchFormat true.
        EXPECT_EQ(page->Runner().AutoBatch(), c.runnerAutoBatch);
    }
    // Checked once for all four cases: no message was raised from a thread other than the GUI
    // thread.
    EXPECT_FALSE(messages.offGuiThread);
}

TEST_F(InitializationPageTest, TickingAnOptionLoadsItsSectionClearingItLoadsNothing) {
    // All boxes clear and an image name that does not exist: showing does not check the image, so
    // no message is raised yet.
    auto page = ShowPage(SettingsText(false, false, false, "none.iso"));
    ASSERT_TRUE(messages.ids.empty());

    page->UpdateCdromBox().click();
    EXPECT_EQ(messages.ids, std::vector<int>{126}) << "the image files do not exist";
    EXPECT_TRUE(page->UpdateCdromBox().isChecked()) << "the box stays ticked";
    // Clearing the box loads nothing, so the single 126 from ticking stays the only one.
    page->UpdateCdromBox().click();
    EXPECT_EQ(messages.ids.size(), 1u);

    // Ticking PKI loads the PKI section from SettingsText into the settings values.
    page->PkiInitializeBox().click();
    EXPECT_EQ(messages.ids.size(), 1u) << "the PKI section is complete";
    EXPECT_EQ(page->Settings().Values().userPin, "1234");
    EXPECT_TRUE(page->Settings().Values().pkiFormat);

    // Box 1032 changes the run's mode at once (a waiting worker reads it).
    page->AutoBatchBox().click();
    EXPECT_TRUE(page->Runner().AutoBatch());
}

TEST_F(InitializationPageTest, StartRefusesSilentlyWithoutAnOperationOrAnEngine) {
    // The engine library is missing (SetUp), and with update off there may be no operation at all.
    // In both cases Start leaves no trace: no message, no worker, controls enabled, prompt 107
    // still shown.
    for (bool pki : {false, true}) {
        SCOPED_TRACE(pki);
        auto page = ShowPage(SettingsText(true, pki, false));
        QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(messages.ids.empty());
        EXPECT_FALSE(page->Runner().WorkerRunning());
        EXPECT_TRUE(page->StartButton().isEnabled());
        EXPECT_TRUE(page->PkiInitializeBox().isEnabled());
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(107));
    }
}

TEST_F(InitializationPageTest, StartWithRecordsItCannotOpenShowsMessage145AndStartsNothing) {
    // Two records sections that cannot be opened: an AlreadyProvisioned value the reader rejects,
    // and a Store path that names the scratch folder itself.
    const std::string cases[] = {
        "[Records]\nAlreadyProvisioned=maybe\n",
        "[Records]\nStore=" + dir.File("") + "\n",  // a folder is no database file
    };
    for (const std::string& records : cases) {
        SCOPED_TRACE(records);
        messages.ids.clear();
        // The records section is not checked on showing; only pressing Start reports it, with the
        // records-unavailable id and nothing started.
        auto page = ShowPage(SettingsText(false, true, false) + records);
        ASSERT_TRUE(messages.ids.empty()) << "the batch sections load";
        QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(messages.ids, std::vector<int>{kov::batch::IDS_RECORDS_UNAVAILABLE});
        EXPECT_FALSE(page->Runner().WorkerRunning());
        EXPECT_TRUE(page->StartButton().isEnabled());
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(107));
    }
}

// The "already provisioned" texts take the station and the time in one pass: a station
// whose name holds "%2" keeps it.
TEST_F(InitializationPageTest, StatusTextsTakeTheirArgumentsInOnePass) {
    struct Case {
        ResourceLanguage language;
        QString shown;
    };
    const Case cases[] = {
        {ResourceLanguage::English, "Skipped: provisioned on desk-%2 at 2026-12-13 04:35 UTC"},
        {ResourceLanguage::SimplifiedChinese,
         QStringLiteral("已跳过：已于 2026-12-13 04:35（UTC）在 desk-%2 上初始化")},
    };
    // The page is shown in English; the language is switched afterwards and each call below still
    // yields that case's language.
    auto page = ShowPage(SettingsText(true, true, false));
    for (const Case& c : cases) {
        SetResourceLanguage(c.language);
        // The station text carries a literal %2 placeholder, and the expected texts keep it, so
        // the time must not be substituted into it by a second pass.
        page->ShowStatusWith(kov::batch::IDS_SKIPPED_PROVISIONED, StatusColour::Black,
                             {"desk-%2", "2026-12-13 04:35"});
        QApplication::processEvents();
        EXPECT_EQ(page->StatusLabel().Text(), c.shown);
        EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
    }
}

TEST_F(InitializationPageTest, OperationTimerStepsTheBarAndStartsOverPastTheEnd) {
    auto page = ShowPage(SettingsText(true, true, false));
    // Maximum 10 and step 2, the step each operation tick adds.
    page->SetProgressRange(10, 2);
    page->SetProgressPosition(0);
    QApplication::processEvents();
    std::vector<int> positions;
    // Starting from 0, seven ticks give 2, 4, 6, 8 and 10, and the step that would pass 10 lands
    // on 2, then 4.
    for (int tick = 0; tick < 7; ++tick) {
        page->OnTimer(kov::batch::kOperationTimerId);
        positions.push_back(page->ProgressBar().value());
    }
    EXPECT_EQ(positions, (std::vector<int>{2, 4, 6, 8, 10, 2, 4}));
    // A timer id one above the operation's leaves the bar at 4.
    page->OnTimer(kov::batch::kOperationTimerId + 1);
    EXPECT_EQ(page->ProgressBar().value(), 4) << "other timers are not the operation's";

    // A new range keeps the position, clamped into it.
    page->SetProgressRange(130, 2);
    QApplication::processEvents();
    EXPECT_EQ(page->ProgressBar().maximum(), 130);
    EXPECT_EQ(page->ProgressBar().value(), 4);
}

TEST_F(InitializationPageTest, WorkerThreadUpdatesReachTheWidgetsOnlyThroughTheGuiThread) {
    auto page = ShowPage(SettingsText(true, true, false));
    // Every presenter call is made from a second thread, and that thread is joined before the GUI
    // thread runs its queue, so all seven calls are still pending at the checks below.
    std::thread worker([&] {
        page->ShowStatus(123, StatusColour::Black);
        page->ShowStatus(113, StatusColour::Red);
        // This call sets the text to 107 without a colour, so the label keeps the red set by the
        // call before it.
        page->ShowStatus(107, StatusColour::Unchanged);
        // The three counts reach the total, success and failure labels in that order.
        page->ShowCounts(BatchCounts{3, 2, 1});
        // Disabling the options also disables Start and the auto-batch box and enables Stop, as
        // checked once the queue has run.
        page->SetOptionsEnabled(false);
        page->SetProgressRange(130, 2);
        page->SetProgressPosition(130);
    });
    worker.join();
    // Nothing has changed yet: the calls wait in the GUI thread's queue.
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("0"));
    EXPECT_TRUE(page->StartButton().isEnabled());

    QApplication::processEvents();
    EXPECT_EQ(page->StatusLabel().Text(), LoadResString(107));
    EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(255, 0, 0)) << "Unchanged keeps red";
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("3"));
    EXPECT_EQ(page->SuccessLabel().Text(), QStringLiteral("2"));
    EXPECT_EQ(page->FailureLabel().Text(), QStringLiteral("1"));
    EXPECT_EQ(page->SuccessLabel().ForeColor(), QColor(0, 0, 255));
    EXPECT_EQ(page->FailureLabel().ForeColor(), QColor(255, 0, 0));
    EXPECT_FALSE(page->StartButton().isEnabled());
    EXPECT_FALSE(page->AutoBatchBox().isEnabled());
    EXPECT_TRUE(page->StopButton().isEnabled());
    EXPECT_EQ(page->ProgressBar().value(), 130);

    // Showing the page again starts the statistics over.
    page->hide();
    page->show();
    QApplication::processEvents();
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("0"));
    EXPECT_EQ(page->FailureLabel().Text(), QStringLiteral("0"));
    EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
}

// The settings file is named after the program: a renamed copy reads its own file.
TEST_F(InitializationPageTest, SettingsFileIsNamedAfterTheProgram) {
    // Platform whose program path the test sets; the page derives the settings file name from that
    // path.
    class NamedProgram : public FastClockPlatform {
      public:
        std::string path;
        std::string ProgramPath() override { return path; }
    };
    dir.Write("kovformat.ini", SettingsText(false, true, false));
    dir.Write("station2.ini", SettingsText(true, true, false));
    // The two files hold opposite auto-batch values, so the box shows which file was read.
    for (const auto& [program, autoBatch] :
         {std::pair<const char*, bool>{"kovformat", false}, {"station2", true}}) {
        SCOPED_TRACE(program);
        CInitializationPage::ForgetButtonArrangement();
        NamedProgram named;
        // This is a separate platform from the fixture's, so the missing library has to be set on
        // it again.
        named.libraryMissing = true;
        named.path = dir.File(program);
        // No SetSettingsFile call: the page uses the file named after the program, for example
        // station2 → station2.ini in the same folder.
        CInitializationPage page(nullptr, named);
        page.show();
        QApplication::processEvents();
        EXPECT_TRUE(messages.ids.empty());
        EXPECT_EQ(page.Settings().IniPath(), dir.File(std::string(program) + ".ini"));
        EXPECT_EQ(page.AutoBatchBox().isChecked(), autoBatch);
    }
}

}  // namespace
