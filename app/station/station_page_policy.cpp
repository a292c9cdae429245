#include "station_page_policy.h"

#include <algorithm>

#include "kovstation.h"

namespace kov::station {

namespace {

int Percent(const StationSlot& slot) {
    return slot.total == 0 ? 0
                           : static_cast<int>(std::min(slot.done, slot.total) * 100 / slot.total);
}

// The batch page's text for a failed result.
int FailureText(int result) {
    switch (result) {
        case ImageUpdateFailed:
            return batch::IDS_UPDATE_ISO_FAILED;
        case PkiInitFailed:
            return batch::IDS_FORMAT_PKI_FAILED;
        case ImageFileError:
            return batch::IDS_IMAGE_FILE_ERROR;
        default:
            return batch::IDS_INTERNAL_ERROR;
    }
}

}  // namespace

TileView TileOf(const StationSlot& slot) {
    TileView tile;
    tile.number = slot.number;
    tile.name = slot.name;
    tile.serial = slot.serial;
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
            tile.progress = Percent(slot);
            if (slot.phase == KOV_PHASE_IMAGE || slot.phase == KOV_PHASE_PKI) {
                tile.statusText = slot.phase == KOV_PHASE_IMAGE ? IDS_TILE_IMAGE : IDS_TILE_PKI;
                tile.percent = tile.progress;
            } else {
                tile.statusText = IDS_TILE_STARTING;
            }
            break;
        case SlotState::Succeeded:
            tile.statusText = IDS_TILE_SUCCESS;
            tile.progress = 100;
            tile.colour = TileColour::Blue;
            break;
        case SlotState::Failed:
            tile.statusText = FailureText(slot.result);
            tile.colour = TileColour::Red;
            break;
        case SlotState::AlreadyProvisioned:
            tile.statusText = IDS_TILE_ALREADY_PROVISIONED;
            break;
        case SlotState::Claimed:
            tile.statusText = IDS_TILE_CLAIMED;
            break;
        case SlotState::Stopped:
        case SlotState::Removed:
            tile.statusText = IDS_TILE_STOPPED;
            break;
    }
    return tile;
}

void StationPagePolicy::OnRunStarted(const StationOperations&) {
    view_.ClearTiles();
    view_.ShowCounts(StationCounts{});
    view_.ShowStatus(IDS_STATION_RUNNING);
    view_.SetButtons(false, true);
}

void StationPagePolicy::OnStopRequested() {
    view_.ShowStatus(IDS_STATION_STOPPING);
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
    view_.ShowStatus(IDS_STATION_RECORD_FAILED);
}

void StationPagePolicy::OnCountsChanged(const StationCounts& counts) {
    view_.ShowCounts(counts);
}

void StationPagePolicy::OnRunEnded(StationEnd reason) {
    view_.ShowStatus(reason == StationEnd::MonitorFailed     ? IDS_STATION_MONITOR_FAILED
                     : reason == StationEnd::RecordNotStored ? IDS_STATION_RECORD_FAILED
                                                             : IDS_STATION_READY);
    view_.SetButtons(true, false);
}

}  // namespace kov::station
