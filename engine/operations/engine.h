// The engine behind the exported table: the device manager, the token events, the current
// device and the working settings of one loaded library. Every command goes to a token
// through a channel the device manager hands out. The table's C functions forward to one instance
// (function_table.cpp); tests build their own over a fake or simulated platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/device_manager.h"
#include "devices/token_events.h"
#include "engine_settings.h"
#include "kovinit.h"
#include "operation_status.h"
#include "platform.h"
#include "token_information.h"

namespace kov::operations {

// How long an information read waits for a token someone else is using.
inline constexpr uint32_t kInformationLockWaitMs = 1000;

class Engine {
  public:
    explicit Engine(platform::Platform platform);

    // The nine slots' work, in typed results; function_table.cpp turns them into the
    // table's integers (kovinit.h).
    // Slot 0: enumerates the tokens present. Cannot fail.
    void Initialize();
    // Slot 1: forgets the current device (without closing it), stops the hot-plug monitor,
    // which wakes a pending WaitDeviceChange, and closes every token handle.
    void Finalize();
    // Slot 2: one wait of at most timeoutMs (-1: no limit); see kovinit.h. false when the
    // hot-plug monitor cannot be started.
    bool WaitForDeviceEvent(int timeoutMs, KovHandle* deviceOut, int* kindOut);
    // Slot 3: formats the current device; always closes and forgets it. NoDevice without a
    // current device; Failed (token closed, PINs wiped) when the operation throws.
    OperationStatus FormatToken(const FormatParams& params);
    // Slot 4: whether a current device is set.
    bool IsDeviceOpen() const;
    // Slot 5: "SCSI" and zeros to 260 bytes; false for a null buffer.
    static bool GetInterfaceName(char* buffer);
    // Slot 6: waits for a token event; an arrival becomes the current device, the removal of
    // the current device's token clears it. The latest event's kind; nullopt when no monitor
    // can run.
    std::optional<uint32_t> WaitDeviceChange();
    // Slot 7: opens the first listed token as the current device. false when there is none
    // or it cannot be opened with its lock.
    bool OpenFirstDevice();
    // Slot 8: one command through secure messaging and the locked exchange; the status
    // word (0 when the command is missing, its challenge fails or it cannot be built).
    uint16_t TransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                          uint32_t* responseLength, const uint8_t* key, int keyLength, int smMode);

    // The listed name and device path of the current device's token; false when there is
    // no current device (or its token has left the list).
    bool CurrentToken(std::string* name, std::string* devicePath);
    // Opens a channel to devicePath for this read only and, holding its token's lock
    // throughout, reads the token information (token_information.h). NoDevice when it
    // cannot be opened; Busy when another thread or process holds the token's lock for
    // kInformationLockWaitMs (host clock) without a break; Failed when a command does not
    // answer as expected.
    OperationStatus ReadTokenInformation(const std::string& devicePath, TokenInformationBytes* out);

    devices::DeviceManager& Devices() { return devices_; }
    devices::TokenEvents& Events() { return events_; }

  private:
    devices::DeviceManager devices_;
    // After the device manager: destroyed first, so the monitor stops before the list goes.
    devices::TokenEvents events_;
    // Written by the worker's calls and by Finalize from the GUI thread: atomic.
    std::atomic<KovHandle> current_{KOV_INVALID_HANDLE};
    EngineSettings settings_;
};

}  // namespace kov::operations
