/*
 * Turns the station runner's facts into what the station page shows. TileOf maps one slot to a
 * tile's status text id, progress bar, percentage argument, colour and optional note about an
 * earlier provisioning. The policy's observer methods forward each fact to the view at once and
 * keep nothing between calls, so the page shows whatever arrived last. A run starts by clearing
 * tiles and zeroing counts with only Stop enabled, Stop disables both buttons, and the run's end
 * sets a final status, re-enables Start and then calls RunEnded.
 */
#include "station_page_policy.h"

#include "kovstation.h"

namespace kov::station {

TileView TileOf(const StationSlot& slot) {
    TileView tile;
    tile.number = slot.number;
    tile.name = slot.name;
    tile.serial = slot.serial;
    // The note appears only when the slot carries an earlier success; AlreadyProvisioned takes the
    // skipped texts, any other state the texts for initialising again.
    if (slot.previously) {
        const bool skipped = slot.state == SlotState::AlreadyProvisioned;
        tile.note = batch::PriorProvisioningText(
            *slot.previously,
            skipped ? batch::IDS_SKIPPED_PROVISIONED : batch::IDS_INITIALIZING_AGAIN,
            skipped ? batch::IDS_SKIPPED_PROVISIONED_LOCAL : batch::IDS_INITIALIZING_AGAIN_LOCAL);
    }
    switch (slot.state) {
        case SlotState::Attached:
            tile.statusText = IDS_TILE_ATTACHED;
            break;
        case SlotState::Settling:
            tile.statusText = IDS_TILE_SETTLING;
            break;
        case SlotState::Queued:
            tile.statusText = IDS_TILE_QUEUED;
            break;
        case SlotState::Busy:
            tile.statusText = IDS_TILE_BUSY;
            break;
        case SlotState::Formatting:
            // The bar follows every phase, but only the image and PKI texts take a percentage
            // argument; for example done 50 of total 200 gives 25 for both.
            tile.progress = PercentOf(slot);
            if (slot.phase == KOV_PHASE_IMAGE || slot.phase == KOV_PHASE_PKI) {
                tile.statusText = slot.phase == KOV_PHASE_IMAGE ? IDS_TILE_IMAGE : IDS_TILE_PKI;
                tile.percent = tile.progress;
            } else {
                tile.statusText = IDS_TILE_STARTING;
            }
            break;
        case SlotState::Succeeded:
            tile.statusText = IDS_TILE_SUCCESS;
            // The bar is forced full whatever percentage the last progress report left on the
            // slot.
            tile.progress = 100;
            tile.colour = TileColour::Blue;
            break;
        case SlotState::Failed:
            tile.statusText = batch::FailureTextOf(slot.result);
            tile.colour = TileColour::Red;
            break;
        case SlotState::AlreadyProvisioned:
            tile.statusText = IDS_TILE_ALREADY_PROVISIONED;
            break;
        case SlotState::Claimed:
            tile.statusText = IDS_TILE_CLAIMED;
            break;
        case SlotState::Stopped:
        // OnSlotChanged removes the tile for Removed instead of calling TileOf, so this case only
        // keeps every state covered.
        case SlotState::Removed:
            tile.statusText = IDS_TILE_STOPPED;
            break;
    }
    return tile;
}

void StationPagePolicy::OnRunStarted(const StationOperations&) {
    view_.ClearTiles();
    view_.ShowCounts(StationCounts{});
    view_.ShowStatus(IDS_STATION_RUNNING, batch::StatusColour::Black);
    view_.SetButtons(false, true);
}

void StationPagePolicy::OnStopRequested() {
    view_.ShowStatus(IDS_STATION_STOPPING, batch::StatusColour::Black);
    view_.SetButtons(false, false);
}

void StationPagePolicy::OnSlotChanged(const StationSlot& slot) {
    if (slot.state == SlotState::Removed) {
        view_.RemoveTile(slot.number);
    } else {
        view_.ShowTile(TileOf(slot));
    }
}

void StationPagePolicy::OnTokenResult(const StationSlot&, const batch::FormatOutcome&) {
    // The slot's change just before shows the result on its tile.
}

void StationPagePolicy::OnRecordNotStored(const std::string&) {
    // The run keeps going until running formats finish; OnRunEnded later sets the red status
    // again.
    view_.ShowStatus(IDS_STATION_RECORD_FAILED, batch::StatusColour::Red);
}

void StationPagePolicy::OnCountsChanged(const StationCounts& counts) {
    view_.ShowCounts(counts);
}

void StationPagePolicy::OnRunEnded(StationEnd reason) {
    switch (reason) {
        case StationEnd::MonitorFailed:
            view_.ShowStatus(IDS_STATION_MONITOR_FAILED, batch::StatusColour::Red);
            break;
        case StationEnd::RecordNotStored:
            view_.ShowStatus(IDS_STATION_RECORD_FAILED, batch::StatusColour::Red);
            break;
        case StationEnd::Stopped:
            view_.ShowStatus(IDS_STATION_READY, batch::StatusColour::Black);
            break;
    }
    // Buttons and status are set before RunEnded, as the view expects its last status to come
    // first.
    view_.SetButtons(true, false);
    view_.RunEnded();
}

}  // namespace kov::station
