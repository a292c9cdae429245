// CStationPage: the station page of the main window (form 139). Every token attached while
// the station runs gets a tile (its name, serial, a progress bar and its status, the
// status in blue after a success and red after a failure); the tiles fill the page four
// to a row, in the order the tokens arrived, and scroll when there are more than fit.
// Below them: the page's status line, the counts Total / Success / Failure, Start and
// Stop.
//
// The run is a CStationRunner (Qt-free); StationPagePolicy turns what it reports into
// calls on this page (a StationPageView). Every such call is posted to the GUI thread as a
// queued invocation, also when it is made on the GUI thread, so the widgets change only
// there and in the order the runner reported.
//
// Settings come from the INI file beside the program, as on the batch page ("Format
// Options" for the operations, then their sections), read afresh at each Start; every
// result is recorded where its [Records] section says, and [Records] AlreadyProvisioned
// decides whether a token provisioned before is skipped. Hiding the page does not stop the
// station.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <map>
#include <string>

#include "color_label.h"
#include "dialog_units.h"
#include "platform.h"
#include "station_page_policy.h"
#include "station_runner.h"
#include "tool_settings.h"

// One token's tile.
class CStationTile : public QFrame {
    Q_OBJECT
  public:
    CStationTile(QWidget* parent, const DialogUnits& units);

    // Shows what the policy made of the token's slot.
    void Show(const kov::station::TileView& tile);

    QLabel& NameLabel() const { return *name_; }
    QLabel& SerialLabel() const { return *serial_; }
    QProgressBar& ProgressBar() const { return *progress_; }
    CColorLabel& StatusLabel() const { return *status_; }

  private:
    QLabel* name_;
    QLabel* serial_;
    QProgressBar* progress_;
    CColorLabel* status_;
};

class CStationPage : public QWidget, public kov::station::StationPageView {
    Q_OBJECT
  public:
    // Control ids of form 139.
    static constexpr int IDC_START = 99;
    static constexpr int IDC_STOP = 1023;
    static constexpr int IDC_TILE_AREA = 1060;
    static constexpr int IDC_STATUS = 1061;
    static constexpr int IDC_TOTAL = 1062;
    static constexpr int IDC_SUCCESS = 1063;
    static constexpr int IDC_FAILURE = 1064;
    // Tiles per row, and a tile's size in dialog units.
    static constexpr int kTilesPerRow = 4;
    static constexpr int kTileWidth = 68;
    static constexpr int kTileHeight = 40;
    static constexpr int kTileGap = 3;

    // platform: the backend the run uses for its threads, its pauses and to load the
    // engine (tests pass one with a faster clock).
    explicit CStationPage(QWidget* parent = nullptr,
                          kov::platform::Platform platform = kov::platform::ActivePlatform());
    // Stops a run still going and waits for the tokens being formatted.
    ~CStationPage() override;

    // The settings file (default: the program's name with ".ini", beside it).
    void SetSettingsFile(const std::string& iniPath);
    const kov::station::CStationRunner& Runner() const { return runner_; }

    QPushButton& StartButton() const { return *start_; }
    QPushButton& StopButton() const { return *stop_; }
    CColorLabel& StatusLabel() const { return *status_; }
    CColorLabel& TotalLabel() const { return *total_; }
    CColorLabel& SuccessLabel() const { return *success_; }
    CColorLabel& FailureLabel() const { return *failure_; }
    // The tiles shown, by slot number.
    const std::map<uint64_t, CStationTile*>& Tiles() const { return tiles_; }

    // --- handlers (GUI thread) --------------------------------------------------------
    // Start: reads the settings (message 126 when a section fails), then starts the run;
    // records that cannot be opened show message 145, an engine that cannot run a station
    // status 177.
    void OnStart();
    void OnStop();
    // The window is closing: false when no run is going (close now); true when one is,
    // which is then stopped (the tokens being formatted finish) and closeReady is
    // emitted once it has ended.
    bool StopForClose();

    // --- StationPageView (any thread; each call is posted to the GUI thread) ----------
    void ShowTile(const kov::station::TileView& tile) override;
    void RemoveTile(uint64_t number) override;
    void ClearTiles() override;
    void ShowCounts(const kov::station::StationCounts& counts) override;
    void ShowStatus(int stringId, kov::batch::StatusColour colour) override;
    void SetButtons(bool startEnabled, bool stopEnabled) override;
    void RunEnded() override;

  signals:
    // The run StopForClose stopped has ended.
    void closeReady();

  private:
    // Places the tiles in number order, four to a row, and sizes the scrolled area.
    void LayOutTiles();

    DialogUnits units_;
    QScrollArea* scroll_;
    QRect tileRect_;  // the placeholder's rectangle
    QWidget* tileArea_;
    CColorLabel* status_;
    CColorLabel* total_;
    CColorLabel* success_;
    CColorLabel* failure_;
    QPushButton* start_;
    QPushButton* stop_;
    std::map<uint64_t, CStationTile*> tiles_;
    bool closing_ = false;  // StopForClose stopped the run: say when it has ended

    // Before the runner: its parameter builder reads the settings until it is gone.
    kov::config::ToolSettings settings_;
    kov::station::StationPagePolicy policy_{*this};
    kov::station::CStationRunner runner_;
};
