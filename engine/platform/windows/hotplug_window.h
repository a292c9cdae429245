// Hot-plug notifications on Windows: a hidden window on the monitor thread registered for
// CD-ROM device-interface notifications, which arrive as WM_DEVICECHANGE.
#pragma once

#include <windows.h>

#include <dbt.h>

#include <memory>
#include <optional>
#include <string>

#include "device_bus.h"

namespace kov::platform::windows_backend {

// The window class name made unique per monitor from a fresh GUID:
// "WNDCLS_%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string WindowClassName(const GUID& guid);

// The registration filter: a 32-byte DEV_BROADCAST_DEVICEINTERFACE_A for device-interface
// notifications (device type 5) of the CD-ROM interface class.
DEV_BROADCAST_DEVICEINTERFACE_A CdromNotificationFilter();

struct DeviceChange {
    bool arrival = false;  // DBT_DEVICEARRIVAL; else DBT_DEVICEREMOVECOMPLETE
    std::string devicePath;
};

// What a WM_DEVICECHANGE means for the monitor: an arrival (0x8000) or removal-complete
// (0x8004) of a CD-ROM device interface with its device path; nullopt for any other event,
// a missing structure, another device type or another interface class. The path is read
// up to its NUL and never past the structure's stated size.
std::optional<DeviceChange> DecodeDeviceChange(WPARAM event, LPARAM data);

// A receiver whose Run creates the monitor window and runs its message loop; Quit posts
// the window a quit message. RegisterDeviceNotificationA and UnregisterDeviceNotification
// are bound at run time from user32.dll; nullptr when either is missing.
std::unique_ptr<HotplugReceiver> CreateWindowHotplugReceiver();

}  // namespace kov::platform::windows_backend
