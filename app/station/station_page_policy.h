// How the station page presents a run: for each fact the station runner reports, the
// string-table texts, the tile colours, the progress and the buttons. Qt-free; the page
// implements StationPageView with its widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "batch_page_policy.h"
#include "station_observer.h"

namespace kov::station {

// Text ids of the program's string table that the station page shows.
inline constexpr int IDS_NAV_STATION = 105;             // the navigation bar's item
inline constexpr int IDS_STATION_READY = 160;           // before a run and after it
inline constexpr int IDS_STATION_RUNNING = 161;         // while the run watches the tokens
inline constexpr int IDS_STATION_STOPPING = 162;        // Stop pressed, formats finishing
inline constexpr int IDS_STATION_MONITOR_FAILED = 163;  // the run ended: no more events
inline constexpr int IDS_TILE_ATTACHED = 164;
inline constexpr int IDS_TILE_SETTLING = 165;
inline constexpr int IDS_TILE_QUEUED = 166;
inline constexpr int IDS_TILE_BUSY = 167;
inline constexpr int IDS_TILE_STARTING = 168;  // formatting: reset and COS version
inline constexpr int IDS_TILE_IMAGE = 169;     // formatting: image update, "%1" the percentage
inline constexpr int IDS_TILE_PKI = 170;       // formatting: PKI initialisation, "%1" likewise
inline constexpr int IDS_TILE_SUCCESS = 171;
inline constexpr int IDS_TILE_ALREADY_PROVISIONED = 172;
inline constexpr int IDS_TILE_CLAIMED = 173;
inline constexpr int IDS_TILE_STOPPED = 174;
inline constexpr int IDS_TILE_SERIAL = 175;     // the tile's tip: "%1" the serial
inline constexpr int IDS_TILE_NO_SERIAL = 176;  // the serial is not known (yet)
// Start found no engine that can run a station (missing, too old, no bus events).
inline constexpr int IDS_STATION_NO_ENGINE = 177;
// A result's record could not be stored: the station stopped.
inline constexpr int IDS_STATION_RECORD_FAILED = 178;
// Start could not begin watching the tokens (the system refused the run a thread).
inline constexpr int IDS_STATION_START_FAILED = 180;
// A failed token shows the batch page's text of its result (1049 to 1052).

// A tile's colour: its status text in black while the token is on its way, blue after a
// success, red after a failure.
enum class TileColour { Black, Blue, Red };

// One tile as the page shows it.
struct TileView {
    uint64_t number = 0;                // the slot's number: the tile's identity and place
    std::string name;                   // the token's name
    std::optional<std::string> serial;  // shown as it is, else IDS_TILE_NO_SERIAL
    int statusText = 0;                 // a string id
    std::optional<int> percent;         // the argument of statusText, when it takes one
    // A note for the tile's tip: an earlier provisioning of the serial (the batch page's
    // texts 140/141 when skipped, 142/143 when formatted again); none without one.
    std::optional<batch::TextWithArguments> note;
    int progress = 0;  // the bar, 0 to 100
    TileColour colour = TileColour::Black;
    bool operator==(const TileView&) const = default;
};

// The tile of a slot (any state but Removed).
TileView TileOf(const StationSlot& slot);

// The station page's widgets as the policy drives them. Calls arrive as the runner
// reports (serialised, from the GUI or the runner's threads; see station_observer.h).
class StationPageView {
  public:
    virtual ~StationPageView() = default;

    // Shows the tile, adding it when its number is new (tiles are kept in number order).
    virtual void ShowTile(const TileView& tile) = 0;
    virtual void RemoveTile(uint64_t number) = 0;
    virtual void ClearTiles() = 0;
    // The three counters ("%d"; success in blue, failure in red).
    virtual void ShowCounts(const StationCounts& counts) = 0;
    // The page's status line shows string stringId, in red for a run that ended on a fault.
    virtual void ShowStatus(int stringId, batch::StatusColour colour) = 0;
    // Start and Stop enabled or not.
    virtual void SetButtons(bool startEnabled, bool stopEnabled) = 0;
    // The run has ended; its last status and buttons came before.
    virtual void RunEnded() = 0;
};

// The runner's facts as the station page shows them. Holds no state of its own; every
// call is forwarded at once, on the caller's thread.
class StationPagePolicy final : public StationObserver {
  public:
    explicit StationPagePolicy(StationPageView& view) : view_(view) {}

    void OnRunStarted(const StationOperations& operations) override;
    void OnStopRequested() override;
    void OnSlotChanged(const StationSlot& slot) override;
    void OnTokenResult(const StationSlot& slot, const batch::FormatOutcome& outcome) override;
    void OnCountsChanged(const StationCounts& counts) override;
    void OnRecordNotStored(const std::string& error) override;
    void OnRunEnded(StationEnd reason) override;

  private:
    StationPageView& view_;
};

}  // namespace kov::station
