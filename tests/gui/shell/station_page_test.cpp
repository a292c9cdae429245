// The station page without an engine: what the policy's view calls do to the tiles (text,
// serial, bar, colour, order, scrolling), the counts, the status line and the buttons;
// Start's refusals. The page with the real engine is station_page_e2e_test.cpp.
#include "station_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>

#include "shell/fast_clock_platform.h"
#include "shell/page_test_support.h"
#include "string_table.h"

namespace {

using kov::station::StationCounts;
using kov::station::TileColour;
using kov::station::TileView;
using kov::testing::FastClockPlatform;
using kov::testing::MessageRecorder;
using kov::testing::ScratchDirectory;
using kov::testing::SettingsText;

// Each test gets a fresh shown page on a fast-clock platform, a scratch folder, and a recorder
// that answers error messages so no modal box appears.
class StationPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetResourceLanguage(ResourceLanguage::English);
        platform.libraryMissing = true;  // nothing here may reach an engine
        page = std::make_unique<CStationPage>(nullptr, platform);
        page->show();
    }
    void TearDown() override {
        // Ends the page while the English resource language set in SetUp is still in force.
        page.reset();
        SetResourceLanguage(std::nullopt);
    }
    // Only number, name, status string and colour are set; serial, percent, progress and note keep
    // TileView's defaults, so callers set them. For example, Tile(3, id) is named "KX 0004 VSCR
    // 3".
    static TileView Tile(uint64_t number, int text, TileColour colour = TileColour::Black) {
        TileView tile;
        tile.number = number;
        tile.name = "KX 0004 VSCR " + std::to_string(number);
        tile.statusText = text;
        tile.colour = colour;
        return tile;
    }

    FastClockPlatform platform;
    ScratchDirectory dir{"kov_station_page"};
    MessageRecorder messages;
    std::unique_ptr<CStationPage> page;
};

// Every case uses tile number 1, so the loop also checks that ShowTile updates the existing tile
// in place (the count stays at one).
TEST_F(StationPageTest, ATileShowsNameSerialBarAndStatusInItsColour) {
    struct Case {
        TileView tile;
        QString serial;
        QString status;
        QColor colour;
    };
    TileView image = Tile(1, kov::station::IDS_TILE_IMAGE);
    image.serial = "4B56530000000001";
    // percent fills the status text ("Updating CDROM 45%") while progress sets the bar; both are
    // 45 here.
    image.percent = 45;
    image.progress = 45;
    TileView success = Tile(1, kov::station::IDS_TILE_SUCCESS, TileColour::Blue);
    success.serial = "4B56530000000001";
    success.progress = 100;
    // With no serial set, the serial label falls back to "Serial: unknown".
    TileView failed = Tile(1, 1050, TileColour::Red);
    TileView already = Tile(1, kov::station::IDS_TILE_ALREADY_PROVISIONED);
    // The note's two arguments fill a template that appears in the tooltip only; the status text
    // stays "Already initialized".
    already.note = kov::batch::TextWithArguments{140, {"desk-2", "2026-12-13 04:35"}};
    const Case cases[] = {
        {image, "4B56530000000001", "Updating CDROM 45%", QColor(0, 0, 0)},
        {success, "4B56530000000001", "Successful", QColor(0, 0, 255)},
        {failed, "Serial: unknown", "Format PKI failed", QColor(255, 0, 0)},
        {already, "Serial: unknown", "Already initialized", QColor(0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        page->ShowTile(c.tile);
        QApplication::processEvents();
        ASSERT_EQ(page->Tiles().size(), 1u);
        const CStationTile& tile = *page->Tiles().at(1);
        EXPECT_EQ(tile.NameLabel().text(), QStringLiteral("KX 0004 VSCR 1"));
        EXPECT_EQ(tile.SerialLabel().text(), c.serial);
        EXPECT_EQ(tile.ProgressBar().value(), c.tile.progress);
        EXPECT_EQ(tile.StatusLabel().Text(), c.status);
        EXPECT_EQ(tile.StatusLabel().ForeColor(), c.colour);
        // The tip repeats the serial with its label, the status and any note.
        EXPECT_TRUE(tile.toolTip().contains(c.tile.serial ? "Serial: " + c.serial : c.serial));
        EXPECT_TRUE(tile.toolTip().contains(c.status));
        EXPECT_EQ(tile.toolTip().contains("Skipped: provisioned on desk-2 at 2026-12-13 04:35 UTC"),
                  c.tile.note.has_value());
    }
}

TEST_F(StationPageTest, TilesStandInArrivalOrderFourToARowAndScroll) {
    // Shown in the order 3, 1, 2, yet expected left to right as 1, 2, 3.
    for (uint64_t number : {3, 1, 2}) {
        page->ShowTile(Tile(number, kov::station::IDS_TILE_SETTLING));
    }
    QApplication::processEvents();
    const auto x = [&](uint64_t number) { return page->Tiles().at(number)->geometry().x(); };
    EXPECT_LT(x(1), x(2));
    EXPECT_LT(x(2), x(3));

    page->RemoveTile(1);
    QApplication::processEvents();
    ASSERT_EQ(page->Tiles().size(), 2u);
    // Tile 2 becomes the first in the row once tile 1 is gone.
    EXPECT_EQ(x(2), 0) << "the others close the gap";

    // Every tile whole in the scrolled area's view: none under its scroll bar.
    const auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("tiles"));
    ASSERT_NE(scroll, nullptr);
    const auto allInView = [&] {
        for (const auto& [number, tile] : page->Tiles()) {
            // A right edge at or past the viewport's width means the tile is partly hidden, and
            // the viewport narrows once the vertical bar appears.
            if (tile->geometry().right() >= scroll->viewport()->width()) {
                return false;
            }
        }
        return true;
    };
    // Sixteen tokens, a full hub: four rows, all in sight without scrolling.
    for (uint64_t number = 4; number <= 17; ++number) {
        page->ShowTile(Tile(number, kov::station::IDS_TILE_ATTACHED));
    }
    QApplication::processEvents();
    // Tiles 2 and 3 plus 4 to 17 make sixteen.
    ASSERT_EQ(page->Tiles().size(), 16u);
    // A maximum of 0 means there is nothing to scroll.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(allInView());
    // Seventeen: five rows, more than the page shows at once; the bar does not cover the
    // fourth column.
    page->ShowTile(Tile(18, kov::station::IDS_TILE_ATTACHED));
    QApplication::processEvents();
    ASSERT_EQ(page->Tiles().size(), 17u);
    // Four to a row in the order 2, 3, 4, 5, so tile 6 opens the second row: same x as tile 2,
    // lower y.
    const QRect first = page->Tiles().at(2)->geometry();
    const QRect fifth = page->Tiles().at(6)->geometry();
    EXPECT_EQ(fifth.x(), first.x());
    EXPECT_GT(fifth.y(), first.y());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(allInView());

    page->ClearTiles();
    QApplication::processEvents();
    EXPECT_TRUE(page->Tiles().empty());
}

TEST_F(StationPageTest, CountsStatusAndButtonsFollowTheView) {
    EXPECT_EQ(page->StatusLabel().Text(), LoadResString(kov::station::IDS_STATION_READY));
    EXPECT_TRUE(page->StartButton().isEnabled());
    EXPECT_FALSE(page->StopButton().isEnabled());
    // The counts are total, success and failure. The success and failure labels are blue and red
    // whatever colour the status line has.
    page->ShowCounts(StationCounts{8, 6, 2});
    page->ShowStatus(kov::station::IDS_STATION_RECORD_FAILED, kov::batch::StatusColour::Red);
    QApplication::processEvents();
    EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(255, 0, 0));
    page->ShowStatus(kov::station::IDS_STATION_STOPPING, kov::batch::StatusColour::Black);
    // Arguments enable Start and Stop, in that order.
    page->SetButtons(false, true);
    QApplication::processEvents();
    EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("8"));
    EXPECT_EQ(page->SuccessLabel().Text(), QStringLiteral("6"));
    EXPECT_EQ(page->FailureLabel().Text(), QStringLiteral("2"));
    EXPECT_EQ(page->SuccessLabel().ForeColor(), QColor(0, 0, 255));
    EXPECT_EQ(page->FailureLabel().ForeColor(), QColor(255, 0, 0));
    EXPECT_EQ(page->StatusLabel().Text(), LoadResString(kov::station::IDS_STATION_STOPPING));
    EXPECT_FALSE(page->StartButton().isEnabled());
    EXPECT_TRUE(page->StopButton().isEnabled());
}

// Every case must leave Start enabled and the runner idle. Only the case with usable settings gets
// past the checks, and it stops at the missing engine that SetUp arranged, with no message box.
TEST_F(StationPageTest, StartRefusesSettingsItCannotUseAndAnEngineItCannotRun) {
    struct Case {
        const char* what;
        std::string settings;  // "" : no file
        std::string records;   // a [Records] section added to it
        std::vector<int> messages;
        int status;
    };
    const Case cases[] = {
        {"no settings file", "", "", {126}, kov::station::IDS_STATION_READY},
        {"neither operation",
         SettingsText(false, false, false),
         "",
         {126},
         kov::station::IDS_STATION_READY},
        {"records it cannot keep",
         SettingsText(false, true, false),
         "[Records]\nAlreadyProvisioned=maybe\n",
         {145},
         kov::station::IDS_STATION_READY},
        {"no engine library",
         SettingsText(false, true, false),
         "",
         {},
         kov::station::IDS_STATION_NO_ENGINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case's expected list holds only its own messages.
        messages.ids.clear();
        // Resetting the status means a status left by one case cannot pass for the next case's
        // result.
        page->StatusLabel().SetLabelText(LoadResString(kov::station::IDS_STATION_READY));
        // An empty settings string points at a file that is never written. Otherwise the [Records]
        // text is appended after the options.
        page->SetSettingsFile(c.settings.empty()
                                  ? dir.File("missing.ini")
                                  : dir.Write("kovformat.ini", c.settings + c.records));
        page->StartButton().click();
        QApplication::processEvents();
        EXPECT_EQ(messages.ids, c.messages);
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(c.status));
        EXPECT_FALSE(page->Runner().Running());
        EXPECT_TRUE(page->StartButton().isEnabled());
    }
}

}  // namespace
