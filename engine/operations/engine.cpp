#include "engine.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "format_token.h"
#include "token_information.h"
#include "transport/apdu.h"
#include "transport/token_channel.h"

namespace kov::operations {

Engine::Engine(platform::Platform platform) : devices_(platform), events_(platform, devices_) {}

void Engine::Initialize() {
    devices_.InitializeDevices();
}

void Engine::Finalize() {
    current_ = KOV_INVALID_HANDLE;
    events_.StopMonitor();
    devices_.FinalizeDevices();
}

bool Engine::WaitForDeviceEvent(int timeoutMs, KovHandle* deviceOut, int* kindOut) {
    const std::optional<devices::TokenEventReport> report =
        events_.WaitTokenEvent(timeoutMs, deviceOut);
    if (!report) {
        return false;
    }
    // The removals are reported now: their handles are closed, except the current
    // device's, which FormatToken or WaitDeviceChange closes.
    devices_.CloseRemovedHandles(current_.load());
    if (kindOut != nullptr) {
        *kindOut = static_cast<int>(report->kind);
    }
    return true;
}

OperationStatus Engine::FormatToken(const FormatParams& params) {
    const KovHandle device = current_.load();
    if (device == KOV_INVALID_HANDLE) {
        return OperationStatus::NoDevice;
    }
    OperationStatus result = OperationStatus::Failed;
    try {
        ApplyDefaults(settings_, params);
        // The token's lock for the whole format, reset and sector writes included: another
        // process's command between two of ours would change the selected file or use up
        // the challenge a secured command was built for.
        transport::TokenChannel channel = devices_.ChannelOf(device);
        const transport::ChannelHold hold = channel.Hold();
        result = RunFormat(channel, settings_, params.updateCdrom != 0, params.pkiInitialize != 0);
    } catch (...) {
        // Whatever went wrong (out of memory, a platform call that threw), the token is
        // closed, the PINs wiped and the call fails like any other.
        result = OperationStatus::Failed;
    }
    WipeSecrets(settings_);
    devices_.CloseToken(device);
    current_ = KOV_INVALID_HANDLE;
    return result;
}

bool Engine::IsDeviceOpen() const {
    return current_.load() != KOV_INVALID_HANDLE;
}

bool Engine::GetInterfaceName(char* buffer) {
    if (buffer == nullptr) {
        return false;
    }
    std::memset(buffer, 0, KOV_INTERFACE_NAME_SIZE);
    std::memcpy(buffer, "SCSI", 4);
    return true;
}

std::optional<uint32_t> Engine::WaitDeviceChange() {
    KovHandle handle = KOV_INVALID_HANDLE;
    const std::optional<devices::TokenEventReport> report = events_.WaitTokenEvent(-1, &handle);
    if (!report) {
        return std::nullopt;
    }
    // A wait that Finalize ended reports the last arrival again, but its token is being
    // closed by that Finalize: it must not become the current device.
    if (report->kind == TOKEN_EVENT_ARRIVAL && handle != KOV_INVALID_HANDLE &&
        report->outcome != devices::WaitOutcome::Stopped) {
        current_ = handle;
    } else if (report->kind == TOKEN_EVENT_REMOVAL &&
               report->outcome == devices::WaitOutcome::Event &&
               report->removedHandle != KOV_INVALID_HANDLE) {
        // The pulled token's handle stays open until closed here, so that its number cannot
        // pass to the next token while someone still uses it. When it was the current device,
        // forget that too: IsDeviceOpen and FormatToken must not use a token that is gone.
        KovHandle expected = report->removedHandle;
        current_.compare_exchange_strong(expected, KOV_INVALID_HANDLE);
        devices_.CloseToken(report->removedHandle);
    }
    // Removals the single event slot did not report (several before one wait) leave
    // handles too: nobody can use them any more.
    devices_.CloseRemovedHandles(current_.load());
    return report->kind;
}

bool Engine::OpenFirstDevice() {
    const std::vector<std::string> names = devices_.TokenNames();
    if (names.empty()) {
        return false;
    }
    // A failed open leaves the handle, and so the current device, as it was.
    KovHandle handle = current_.load();
    const devices::DeviceStatus opened = devices_.OpenToken(names.front(), &handle);
    current_ = handle;
    return opened == devices::DeviceStatus::Ok && handle != KOV_INVALID_HANDLE;
}

uint16_t Engine::TransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                              uint32_t* responseLength, const uint8_t* key, int keyLength,
                              int smMode) {
    if (command == nullptr) {
        return 0;
    }
    // One lock hold for the challenge and the command it secures.
    transport::TokenChannel channel = devices_.ChannelOf(device);
    const transport::ChannelHold hold = channel.Hold();
    return transport::TransmitApdu(channel, *command, response, responseLength, key,
                                   static_cast<uint32_t>(keyLength), static_cast<uint32_t>(smMode));
}

bool Engine::CurrentToken(std::string* name, std::string* devicePath) {
    return devices_.DescribeHandle(current_.load(), name, devicePath);
}

OperationStatus Engine::ReadTokenInformation(const std::string& devicePath,
                                             TokenInformationBytes* out) {
    std::optional<transport::TokenChannel> channel = devices_.OpenChannel(devicePath);
    if (!channel) {
        return OperationStatus::NoDevice;
    }
    // A format holds the lock for its whole length: the information page asks again later
    // rather than freeze behind it.
    const std::optional<transport::ChannelHold> hold = channel->TryHold(kInformationLockWaitMs);
    if (!hold) {
        return OperationStatus::Busy;
    }
    return ReadInformation(*channel, out) ? OperationStatus::Ok : OperationStatus::Failed;
}

}  // namespace kov::operations
