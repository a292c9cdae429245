// The station page with the real engine library against kovsim tokens (the program's one
// simulated bus, see initialization_page_e2e_test.cpp): tiles appear as tokens are
// attached, show each token's own serial and result in its colour, go when a token is taken
// out, and the counts follow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <string>

#include "main_dialog.h"
#include "shell/fast_clock_platform.h"
#include "shell/page_test_support.h"
#include "station_page.h"
#include "string_table.h"
#include "support/simulated_bus.h"
#include "support/simulated_bus_environment.h"
#include "support/token_dump.h"

namespace {

using kov::testing::FastClockPlatform;
using kov::testing::MessageRecorder;
using kov::testing::ScratchDirectory;
using kov::testing::SettingsText;
using kov::testing::SimulatedBus;
using kov::testing::SimulatedBusEnvironment;

class StationPageE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(SimulatedBusEnvironment::Bus(), nullptr);
        SetResourceLanguage(ResourceLanguage::English);
    }
    void TearDown() override {
        bus.UnplugAll();
        SetResourceLanguage(std::nullopt);
    }
    static bool WaitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 30000);
    }
    // The tile that shows the token's serial; nullptr when none does.
    static const CStationTile* TileOf(const CStationPage& page, uint32_t id, SimulatedBus& bus) {
        const std::string serial = kov::testing::DumpSerial(bus.Dump(id));
        for (const auto& [number, tile] : page.Tiles()) {
            if (tile->SerialLabel().text() == QString::fromStdString(serial)) {
                return tile;
            }
        }
        return nullptr;
    }

    SimulatedBus& bus = *SimulatedBusEnvironment::Bus();
    FastClockPlatform platform;
    ScratchDirectory dir{"kov_station_e2e"};
    MessageRecorder messages;
};

TEST_F(StationPageE2E, TilesFollowTheTokensAttachedAndShowTheirOwnResults) {
    const auto first = bus.Plug();
    const auto second = bus.Plug();
    const auto broken = bus.Plug({"--reset-length", "16"});
    ASSERT_TRUE(first && second && broken);
    CStationPage page(nullptr, platform);
    page.SetSettingsFile(dir.Write("kovformat.ini", SettingsText(false, true, false)));
    page.show();
    QTest::mouseClick(&page.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return page.TotalLabel().Text() == "3"; }));
    QApplication::processEvents();
    EXPECT_FALSE(page.StartButton().isEnabled());
    EXPECT_TRUE(page.StopButton().isEnabled());
    EXPECT_EQ(page.StatusLabel().Text(), LoadResString(kov::station::IDS_STATION_RUNNING));
    EXPECT_EQ(page.SuccessLabel().Text(), "2");
    EXPECT_EQ(page.FailureLabel().Text(), "1");
    ASSERT_EQ(page.Tiles().size(), 3u);
    // Each good token's tile carries that token's serial, read back from it, in blue.
    for (const uint32_t id : {*first, *second}) {
        SCOPED_TRACE(id);
        const CStationTile* tile = TileOf(page, id, bus);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->StatusLabel().Text(), LoadResString(kov::station::IDS_TILE_SUCCESS));
        EXPECT_EQ(tile->StatusLabel().ForeColor(), QColor(0, 0, 255));
        EXPECT_EQ(tile->ProgressBar().value(), 100);
    }
    const auto failed = std::find_if(page.Tiles().begin(), page.Tiles().end(), [](const auto& t) {
        return t.second->StatusLabel().ForeColor() == QColor(255, 0, 0);
    });
    ASSERT_NE(failed, page.Tiles().end());
    EXPECT_EQ(failed->second->StatusLabel().Text(), LoadResString(1051));
    EXPECT_EQ(failed->second->SerialLabel().text(),
              LoadResString(kov::station::IDS_TILE_NO_SERIAL));

    // Taken out: its tile goes. A new token: a new tile, formatted while the others stay.
    ASSERT_TRUE(bus.Unplug(*first));
    ASSERT_TRUE(WaitFor([&] { return page.Tiles().size() == 2; }));
    const auto next = bus.Plug();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(WaitFor([&] { return page.SuccessLabel().Text() == "3"; }));
    QApplication::processEvents();
    EXPECT_EQ(page.TotalLabel().Text(), "4");
    EXPECT_NE(TileOf(page, *next, bus), nullptr);
    EXPECT_EQ(page.Tiles().size(), 3u);
    EXPECT_TRUE(messages.ids.empty()) << "a station raises no message box";

    QTest::mouseClick(&page.StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return page.StartButton().isEnabled(); }));
    EXPECT_FALSE(page.StopButton().isEnabled());
    EXPECT_EQ(page.StatusLabel().Text(), LoadResString(kov::station::IDS_STATION_READY));
    EXPECT_EQ(page.Tiles().size(), 3u) << "the tiles stay as the run left them";
}

// Closing the window while a token is being formatted stops the station in sight: the
// window stays on the station page saying it is stopping, the format finishes and is
// counted, and then the window closes.
TEST_F(StationPageE2E, ClosingTheWindowDuringARunLetsTheFormatFinishFirst) {
    const auto slow = bus.Plug({"--latency-ms", "20"});  // PKI alone takes over a second
    ASSERT_TRUE(slow.has_value());
    CMainDialog dialog(nullptr, platform);
    dialog.InitializationPage().SetSettingsFile(dir.File("unused.ini"));
    CStationPage& page = dialog.StationPage();
    page.SetSettingsFile(dir.Write("kovformat.ini", SettingsText(false, true, false)));
    dialog.show();
    dialog.SwitchPage(0);
    QTest::mouseClick(&page.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] {
        return !page.Tiles().empty() &&
               page.Tiles().begin()->second->StatusLabel().Text().startsWith(
                   LoadResString(kov::station::IDS_TILE_PKI).section('%', 0, 0));
    }));

    dialog.close();
    ASSERT_TRUE(WaitFor([&] {
        return page.StatusLabel().Text() == LoadResString(kov::station::IDS_STATION_STOPPING);
    }));
    EXPECT_TRUE(dialog.isVisible()) << "the window waits for the format";
    EXPECT_TRUE(page.isVisible()) << "on the station page";
    EXPECT_NE(dialog.AutoPlay(), nullptr) << "AutoPlay stays suppressed meanwhile";
    dialog.close();  // a second request changes nothing

    ASSERT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
    EXPECT_FALSE(page.Runner().Running());
    EXPECT_EQ(page.SuccessLabel().Text(), "1");
    EXPECT_EQ(dialog.AutoPlay(), nullptr);
}

}  // namespace
