/*
 * Builds the station page and carries out the StationPageView calls its policy makes. Each
 * presenter method copies its arguments into a lambda that run_presenting::Post runs on the GUI
 * thread; only there are tiles_, the labels and the buttons changed. tiles_ maps slot numbers to
 * tile widgets, which RemoveTile and ClearTiles delete, and every addition or removal is followed
 * by LayOutTiles so the positions follow number order. OnStart reloads the settings before
 * starting the runner, and StopForClose arms closing_ so that RunEnded emits closeReady.
 */
#include "station_page.h"

#include <QScrollBar>

#include <algorithm>

#include <utility>

#include "batch_page_policy.h"
#include "batch_runner.h"
#include "dialog_templates.h"
#include "error_message.h"
#include "form_builder.h"
#include "kov_version.h"
#include "run_presenting.h"
#include "store_recorder.h"
#include "string_table.h"

namespace {

using kov::station::TileColour;
using kov::station::TileView;

// Black, and any value the switch does not name, fall through to black.
QColor ColourOf(TileColour colour) {
    switch (colour) {
        case TileColour::Blue:
            return run_presenting::kBlue;
        case TileColour::Red:
            return run_presenting::kRed;
        case TileColour::Black:
            break;
    }
    return run_presenting::kBlack;
}

}  // namespace

// --- a tile -----------------------------------------------------------------------------

CStationTile::CStationTile(QWidget* parent, const DialogUnits& units) : QFrame(parent) {
    setFrameStyle(QFrame::Box | QFrame::Sunken);
    // Inside the tile, in dialog units from its corner: name, serial, bar, status.
    const auto place = [&](QWidget* widget, int y, int height) {
        // Leaves 3 dialog units on each side, so a 68-unit tile gets a 62-unit-wide widget.
        widget->setGeometry(units.ToPixels(3, y, CStationPage::kTileWidth - 6, height));
    };
    name_ = new QLabel(this);
    QFont bold = font();
    bold.setBold(true);
    name_->setFont(bold);
    place(name_, 2, 9);
    serial_ = new QLabel(this);
    // Smaller, and from edge to edge: sixteen hexadecimal digits fit the tile in either
    // language's font.
    QFont small = font();
    // One and a half points below the tile's font, e.g. 9 pt becomes 7.5 pt.
    small.setPointSizeF(small.pointSizeF() - 1.5);
    serial_->setFont(small);
    // The serial uses 2 units of margin (width 64) instead of place's 3, and sits from y 11 to 19,
    // between the name (2 to 11) and the bar (from 20).
    serial_->setGeometry(units.ToPixels(2, 11, CStationPage::kTileWidth - 4, 8));
    progress_ = new QProgressBar(this);
    // tile.progress is read against 0 to 100; QProgressBar ignores a value outside that range and
    // keeps the old one.
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    place(progress_, 20, 6);
    status_ = new CColorLabel(this);
    place(status_, 28, 10);
    for (QLabel* label : {name_, serial_}) {
        // Plain text, so a token's name or serial is never taken as rich-text markup.
        label->setTextFormat(Qt::PlainText);
    }
}

void CStationTile::Show(const TileView& tile) {
    name_->setText(QString::fromStdString(tile.name));
    // The serial alone fills the tile's width; the tip names it.
    const QString serial = tile.serial ? QString::fromStdString(*tile.serial) : QString();
    // Without a serial the label shows the "no serial" string rather than an empty line.
    serial_->setText(tile.serial ? serial : LoadResString(kov::station::IDS_TILE_NO_SERIAL));
    progress_->setValue(tile.progress);
    QString status = LoadResString(tile.statusText);
    // The percentage fills the status string's %1 only when the view carries one; otherwise the
    // string is shown as loaded.
    if (tile.percent) {
        status = status.arg(*tile.percent);
    }
    status_->SetForeColor(ColourOf(tile.colour)).SetLabelText(status);
    // The tile is small: the tip says it all, with an earlier provisioning's place and time.
    QStringList tip{QString::fromStdString(tile.name),
                    tile.serial ? LoadResString(kov::station::IDS_TILE_SERIAL).arg(serial)
                                : LoadResString(kov::station::IDS_TILE_NO_SERIAL),
                    status};
    if (tile.note) {
        // The tip's optional fourth line is the note's string filled with its arguments.
        tip << LoadResStringWith(tile.note->stringId, tile.note->arguments);
    }
    // Lines in order: name, serial line, status, then the note when there is one.
    setToolTip(tip.join(QLatin1Char('\n')));
}

// --- the page ---------------------------------------------------------------------------

CStationPage::CStationPage(QWidget* parent, kov::platform::Platform platform)
    : QWidget(parent),
      units_(BuildForm(this, IDD_STATION, {IDC_STATUS, IDC_TOTAL, IDC_SUCCESS, IDC_FAILURE})),
      settings_(platform.host),
      runner_(policy_, kov::batch::ParamsFromToolSettings(settings_), platform) {
    status_ = FindControl<CColorLabel>(this, IDC_STATUS);
    total_ = FindControl<CColorLabel>(this, IDC_TOTAL);
    success_ = FindControl<CColorLabel>(this, IDC_SUCCESS);
    failure_ = FindControl<CColorLabel>(this, IDC_FAILURE);
    start_ = FindControl<QPushButton>(this, IDC_START);
    stop_ = FindControl<QPushButton>(this, IDC_STOP);
    // Counts start at 0, and Stop stays disabled until a SetButtons call enables it.
    run_presenting::ShowCountLabels(*total_, *success_, *failure_, 0, 0, 0);
    status_->SetLabelText(LoadResString(kov::station::IDS_STATION_READY));
    stop_->setEnabled(false);

    // The tiles scroll inside the placeholder's rectangle.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("tiles"));
    // The scroll area takes the placeholder's geometry; tileRect_ keeps that rectangle so
    // LayOutTiles always widens from the original and never adds the bar's width twice.
    scroll_->setGeometry(FindControl(this, IDC_TILE_AREA)->geometry());
    scroll_->setFrameStyle(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tileRect_ = scroll_->geometry();
    tileArea_ = new QWidget;
    // setWidget reparents tileArea_, which is created without a parent, into the scroll area.
    scroll_->setWidget(tileArea_);
    // With no tiles yet this gives the area its minimum height of 1 pixel.
    LayOutTiles();

    // Every result is recorded where [Records] of the settings says, as on the batch page.
    runner_.SetRecorderOpener([this](const kov::batch::BatchOperations& operations) {
        // The opener reads settings_ through this when the runner calls it, so it sees the
        // settings as last loaded by OnStart.
        return kov::batch::OpenSettingsRecorder(settings_, operations, kov::kVersion);
    });
    connect(start_, &QPushButton::clicked, this, &CStationPage::OnStart);
    connect(stop_, &QPushButton::clicked, this, &CStationPage::OnStop);
}

CStationPage::~CStationPage() {
    // No presenter call comes after this: the runner's threads are joined first.
    runner_.Stop();
    runner_.Wait();
}

void CStationPage::SetSettingsFile(const std::string& iniPath) {
    // Only replaces the settings object; nothing is read from the new file until the next OnStart
    // loads its sections.
    settings_ = kov::config::ToolSettings(iniPath);
}

void CStationPage::OnStart() {
    using kov::config::SettingsSection;
    // values refers into settings_, so the pkiFormat and updateIso tested below are those just
    // loaded from Format Options.
    const kov::config::SettingValues& values = settings_.Values();
    // The sections load left to right and stop at the first failure: PKI parameters only when
    // pkiFormat is on, ISO file options only when updateIso is on; a failure shows
    // IDS_CONFIG_FAILED and the runner is not started.
    if (!settings_.LoadSettings(SettingsSection::FormatOptions) ||
        (values.pkiFormat && !settings_.LoadSettings(SettingsSection::PkiParameters)) ||
        (values.updateIso && !settings_.LoadSettings(SettingsSection::IsoFileOptions))) {
        ShowErrorMessage(this, kov::batch::IDS_CONFIG_FAILED);
        return;
    }
    // A refusal's status line is posted, after whatever the runner reported first.
    switch (runner_.Start({values.pkiFormat, values.updateIso}, {})) {
        // Started and RunActive need nothing here; the runner's own reports update the page.
        case kov::station::StationStartResult::Started:
        case kov::station::StationStartResult::RunActive:
            break;
        case kov::station::StationStartResult::NoOperation:
        case kov::station::StationStartResult::SettingsInvalid:
            ShowErrorMessage(this, kov::batch::IDS_CONFIG_FAILED);
            break;
        case kov::station::StationStartResult::RecordsUnavailable:
            ShowErrorMessage(this, kov::batch::IDS_RECORDS_UNAVAILABLE);
            break;
        case kov::station::StationStartResult::EngineUnavailable:
        case kov::station::StationStartResult::NoStationTable:
        case kov::station::StationStartResult::NoMonitor:
            // The three engine-side refusals share one red status line.
            ShowStatus(kov::station::IDS_STATION_NO_ENGINE, kov::batch::StatusColour::Red);
            break;
        case kov::station::StationStartResult::ThreadFailed:
            ShowStatus(kov::station::IDS_STATION_START_FAILED, kov::batch::StatusColour::Red);
            break;
    }
}

void CStationPage::OnStop() {
    runner_.Stop();  // the tokens being formatted finish; the policy shows "stopping"
}

bool CStationPage::StopForClose() {
    // With no run going closing_ stays false, so no closeReady follows.
    if (!runner_.Running()) {
        return false;
    }
    // Set before Stop so that the RunEnded the stop brings about finds it.
    closing_ = true;
    runner_.Stop();
    return true;
}

void CStationPage::LayOutTiles() {
    int index = 0;
    for (const auto& [number, tile] : tiles_) {
        // Tiles go in map order, i.e. ascending slot number; the sixth (index 5) lands in column
        // 1, row 1, at x 71 and y 43 dialog units.
        const int column = index % kTilesPerRow;
        const int row = index / kTilesPerRow;
        tile->setGeometry(units_.ToPixels(column * (kTileWidth + kTileGap),
                                          row * (kTileHeight + kTileGap), kTileWidth, kTileHeight));
        ++index;
    }
    // Rows round up: 5 tiles give (5 + 3) / 4 = 2 rows, an area 281 units wide and 2 * 43 - 3 = 83
    // high; with no tiles the height of -3 is clamped to 0.
    const int rows = (index + kTilesPerRow - 1) / kTilesPerRow;
    const QRect area = units_.ToPixels(0, 0, kTilesPerRow * (kTileWidth + kTileGap) - kTileGap,
                                       std::max(rows * (kTileHeight + kTileGap) - kTileGap, 0));
    tileArea_->resize(area.width(), std::max(area.height(), 1));
    // Four rows (a hub of sixteen) fit the placeholder; from the fifth on the vertical bar
    // shows, beside the tiles rather than over the fourth column.
    QRect rect = tileRect_;
    // Each call starts from tileRect_, so the extra width for the bar is there only while the
    // tiles are taller than the placeholder and goes again once they fit.
    if (area.height() > tileRect_.height()) {
        rect.setWidth(rect.width() + scroll_->verticalScrollBar()->sizeHint().width());
    }
    scroll_->setGeometry(rect);
}

// --- presenter --------------------------------------------------------------------------

void CStationPage::ShowTile(const TileView& tile) {
    // tile is copied into the lambda because the caller may be a runner thread that returns before
    // the lambda runs.
    run_presenting::Post(this, [this, tile] {
        // try_emplace adds a null entry only for a new number; a repeated number reuses its tile
        // and just updates it.
        auto [found, added] = tiles_.try_emplace(tile.number, nullptr);
        if (added) {
            found->second = new CStationTile(tileArea_, units_);
            // A child created after its parent is visible stays hidden until show() is called.
            found->second->show();
            LayOutTiles();
        }
        found->second->Show(tile);
    });
}

void CStationPage::RemoveTile(uint64_t number) {
    run_presenting::Post(this, [this, number] {
        if (const auto found = tiles_.find(number); found != tiles_.end()) {
            // An unknown number does nothing; the widget is deleted before its entry is erased.
            delete found->second;
            tiles_.erase(found);
            LayOutTiles();
        }
    });
}

void CStationPage::ClearTiles() {
    run_presenting::Post(this, [this] {
        for (const auto& [number, tile] : tiles_) {
            delete tile;
        }
        tiles_.clear();
        // Shrinks the area back to its empty size.
        LayOutTiles();
    });
}

void CStationPage::ShowCounts(const kov::station::StationCounts& counts) {
    run_presenting::Post(this, [this, counts] {
        run_presenting::ShowCountLabels(*total_, *success_, *failure_, counts.total, counts.success,
                                        counts.failure);
    });
}

void CStationPage::ShowStatus(int stringId, kov::batch::StatusColour colour) {
    run_presenting::Post(this, [this, stringId, colour] {
        // With Unchanged only the text changes and the label keeps its colour.
        run_presenting::SetStatusColour(*status_, colour);
        status_->SetLabelText(LoadResString(stringId));
    });
}

void CStationPage::SetButtons(bool startEnabled, bool stopEnabled) {
    run_presenting::Post(this, [this, startEnabled, stopEnabled] {
        start_->setEnabled(startEnabled);
        stop_->setEnabled(stopEnabled);
    });
}

void CStationPage::RunEnded() {
    run_presenting::Post(this, [this] {
        // exchange clears the flag, so closeReady is emitted once per StopForClose, and never for
        // a run that ended without one.
        if (std::exchange(closing_, false)) {
            emit closeReady();
        }
    });
}
