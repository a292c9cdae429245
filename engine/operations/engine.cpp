#include "engine.h"

#include <cstring>
#include <vector>

#include "format_token.h"
#include "token_information.h"
#include "transport/apdu.h"
#include "transport/token_channel.h"

namespace kov::operations {

Engine::Engine(platform::Platform platform) : devices_(platform), events_(platform, devices_) {}

int Engine::Initialize() {
    return devices_.InitializeDevices("kovinit_kx11", 2, 0) != 0 ? 1 : 0;
}

int Engine::Finalize() {
    current_ = KOV_INVALID_HANDLE;
    events_.StopMonitor();
    devices_.FinalizeDevices();
    return 1;
}

int Engine::WaitForDeviceEvent(int timeoutMs, KovHandle* deviceOut, int* kindOut) {
    uint32_t kind = 0;
    if (events_.WaitTokenEvent(timeoutMs, deviceOut, &kind) != 0) {
        return 0;
    }
    // The removals are reported now: their handles are closed, except the current
    // device's, which FormatToken or WaitDeviceChange closes.
    devices_.CloseRemovedHandles(current_.load());
    if (kindOut != nullptr) {
        *kindOut = static_cast<int>(kind);
    }
    return 1;
}

int Engine::FormatToken(const FormatParams& params) {
    const KovHandle device = current_.load();
    if (device == KOV_INVALID_HANDLE) {
        return Failed;
    }
    int result = Failed;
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
        result = Failed;
    }
    WipeSecrets(settings_);
    devices_.CloseToken(device);
    current_ = KOV_INVALID_HANDLE;
    return result;
}

int Engine::IsDeviceOpen() const {
    return current_.load() != KOV_INVALID_HANDLE ? 1 : 0;
}

int Engine::GetInterfaceName(char* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    std::memset(buffer, 0, KOV_INTERFACE_NAME_SIZE);
    std::memcpy(buffer, "SCSI", 4);
    return 1;
}

int Engine::WaitDeviceChange() {
    KovHandle handle = KOV_INVALID_HANDLE;
    uint32_t kind = 0;
    devices::TokenEventReport report;
    if (events_.WaitTokenEvent(-1, &handle, &kind, &report) != 0) {
        return 0;
    }
    // A wait that Finalize ended reports the last arrival again, but its token is being
    // closed by that Finalize: it must not become the current device.
    if (kind == TOKEN_EVENT_ARRIVAL && handle != KOV_INVALID_HANDLE &&
        report.outcome != devices::WaitOutcome::Stopped) {
        current_ = handle;
    } else if (kind == TOKEN_EVENT_REMOVAL && report.outcome == devices::WaitOutcome::Event &&
               report.removedHandle != KOV_INVALID_HANDLE) {
        // The pulled token's handle stays open until closed here, so that its number cannot
        // pass to the next token while someone still uses it. When it was the current device,
        // forget that too: IsDeviceOpen and FormatToken must not use a token that is gone.
        KovHandle expected = report.removedHandle;
        current_.compare_exchange_strong(expected, KOV_INVALID_HANDLE);
        devices_.CloseToken(report.removedHandle);
    }
    // Removals the single event slot did not report (several before one wait) leave
    // handles too: nobody can use them any more.
    devices_.CloseRemovedHandles(current_.load());
    return static_cast<int>(kind);
}

int Engine::OpenFirstDevice() {
    uint32_t size = 0;
    if (devices_.ListTokens(nullptr, &size) != devices::DEVICE_OK || size == 0) {
        return 0;
    }
    std::vector<char> names(size + 1, '\0');
    if (devices_.ListTokens(names.data(), &size) != devices::DEVICE_OK) {
        return 0;
    }
    // A failed open leaves the handle, and so the current device, as it was.
    KovHandle handle = current_.load();
    const int opened = devices_.OpenToken(names.data(), &handle);
    current_ = handle;
    return opened == devices::DEVICE_OK && handle != KOV_INVALID_HANDLE ? 1 : 0;
}

int Engine::TransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                         uint32_t* responseLength, const uint8_t* key, int keyLength, int smMode) {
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

TokenReadResult Engine::ReadTokenInformation(const std::string& devicePath,
                                             TokenInformationBytes* out) {
    std::optional<transport::TokenChannel> channel = devices_.OpenChannel(devicePath);
    if (!channel) {
        return TokenReadResult::NoDevice;
    }
    // A format holds the lock for its whole length: the information page asks again later
    // rather than freeze behind it.
    const std::optional<transport::ChannelHold> hold = channel->TryHold(kInformationLockWaitMs);
    if (!hold) {
        return TokenReadResult::Busy;
    }
    return ReadInformation(*channel, out) ? TokenReadResult::Ok : TokenReadResult::CommandFailed;
}

}  // namespace kov::operations
