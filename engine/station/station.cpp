#include "station/station.h"

#include "devices/token_identity.h"
#include "format_token.h"
#include "transport/token_channel.h"

namespace kov::station {

using devices::LowerAscii;

namespace {

// Wipes the PINs of one format's settings however the format ends.
class SecretsWipe {
  public:
    explicit SecretsWipe(operations::EngineSettings& settings) : settings_(settings) {}
    ~SecretsWipe() { operations::WipeSecrets(settings_); }
    SecretsWipe(const SecretsWipe&) = delete;
    SecretsWipe& operator=(const SecretsWipe&) = delete;

  private:
    operations::EngineSettings& settings_;
};

}  // namespace

class Station::CallScope {
  public:
    explicit CallScope(Station& station) : station_(station) {
        std::lock_guard lock(station_.mutex_);
        entered_ = !station_.closing_;
        if (entered_) {
            ++station_.calls_;
        }
    }
    ~CallScope() {
        if (!entered_) {
            return;
        }
        std::lock_guard lock(station_.mutex_);
        if (--station_.calls_ == 0) {
            station_.idle_.notify_all();
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool Entered() const { return entered_; }

  private:
    Station& station_;
    bool entered_ = false;
};

Station::Station(platform::Platform platform, devices::DeviceManager& devices,
                 SharedImageCache& images)
    : platform_(platform),
      devices_(devices),
      images_(images),
      claims_(platform.host),
      monitor_(platform, *this) {}

Station::~Station() {
    Close();
}

StationStatus Station::Open() {
    if (monitor_.Start() == 0) {
        return StationStatus::NoMonitor;
    }
    // Under the mutex throughout, so an event the monitor reports meanwhile waits for the
    // list: a token pulled now is removed after it was listed, not before.
    std::lock_guard lock(mutex_);
    const auto paths = platform_.bus.EnumerateCdromPaths();
    if (!paths) {
        return StationStatus::Ok;  // no drives known yet: arrivals will come
    }
    for (size_t index = 0; index < paths->size() && index < devices::kMaxTokenDrives; ++index) {
        const std::string path = LowerAscii((*paths)[index]);
        if (present_.FindByPath(path) == present_.End() && IsTokenAt(path)) {
            AddLocked(path);
        }
    }
    return StationStatus::Ok;
}

void Station::Close() {
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        events_.Close();
        idle_.wait(lock, [this] { return calls_ == 0; });
    }
    monitor_.Stop();
    std::lock_guard lock(mutex_);
    claims_.ReleaseAll();
}

StationStatus Station::Tokens(std::vector<StationToken>* out) {
    const CallScope scope(*this);
    if (!scope.Entered()) {
        return StationStatus::Closed;
    }
    std::lock_guard lock(mutex_);
    out->clear();
    for (const auto& [name, entry] : present_.Entries()) {
        out->push_back({entry.devicePath, name, platform::kBusTypeUsb});
    }
    return StationStatus::Ok;
}

WaitResult Station::Wait(int32_t timeoutMs, StationEvent* out) {
    const CallScope scope(*this);
    if (!scope.Entered()) {
        return WaitResult::Closed;
    }
    return events_.Wait(timeoutMs, out);
}

StationFormat Station::Format(const std::string& id, const FormatParams& params,
                              operations::FormatProgress* progress) {
    const CallScope scope(*this);
    if (!scope.Entered()) {
        return {StationStatus::Closed};
    }
    const std::string path = LowerAscii(id);
    {
        // The claim is taken only for a token present, under the mutex the removal takes:
        // a claim can never outlive the insertion it was taken for.
        std::lock_guard lock(mutex_);
        if (present_.FindByPath(path) == present_.End()) {
            return {StationStatus::NoToken};
        }
        switch (claims_.Claim(path)) {
            case ClaimResult::Held:
                break;
            case ClaimResult::OtherStation:
                return {StationStatus::Claimed};
            case ClaimResult::PlatformFailed:
                return {StationStatus::Failed};
        }
    }
    std::optional<transport::TokenChannel> channel = devices_.OpenChannel(path);
    if (!channel) {
        return {StationStatus::NoToken};
    }
    // The lock for the whole format, as FormatToken holds it; but a token someone else is
    // using is answered at once instead of waited for.
    const std::optional<transport::ChannelHold> hold = channel->TryHold();
    if (!hold) {
        return {StationStatus::Busy};
    }
    operations::EngineSettings settings;  // this call's alone
    const SecretsWipe wipe(settings);
    operations::OperationStatus result = operations::OperationStatus::Failed;
    try {
        operations::ApplyDefaults(settings, params);
        result = operations::RunFormat(*channel, settings, params.updateCdrom != 0,
                                       params.pkiInitialize != 0, {&images_, progress});
    } catch (...) {
        // Whatever went wrong (out of memory, a platform call that threw), the channel
        // closes the token, the PINs are wiped and the format fails like any other.
        result = operations::OperationStatus::Failed;
    }
    return {StationStatus::Ok, result};
}

void Station::OnArrival(const std::string& devicePath) {
    const std::string path = LowerAscii(devicePath);
    {
        std::lock_guard lock(mutex_);
        if (present_.FindByPath(path) != present_.End()) {
            return;
        }
    }
    if (!IsTokenAt(path)) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (present_.FindByPath(path) == present_.End()) {
        AddLocked(path);
    }
}

void Station::OnRemoval(const std::string& devicePath) {
    const std::string path = LowerAscii(devicePath);
    std::lock_guard lock(mutex_);
    const auto it = present_.FindByPath(path);
    if (it == present_.End()) {
        return;
    }
    present_.Erase(it);
    claims_.Release(path);
    events_.Push({TOKEN_EVENT_REMOVAL, path, "", 0});
}

bool Station::IsTokenAt(const std::string& path) {
    const KovHandle device = platform_.bus.OpenDevice(path);
    if (device == KOV_INVALID_HANDLE) {
        return false;
    }
    const bool token = devices::IsTokenDrive(path, platform_.bus.QueryBusType(device));
    platform_.bus.CloseDevice(device);
    return token;
}

void Station::AddLocked(const std::string& path) {
    const std::string name =
        present_.Add(devices::TOKEN_KIND_CDROM, devices::TokenEntry{path, KOV_INVALID_HANDLE});
    events_.Push({TOKEN_EVENT_ARRIVAL, path, name, platform::kBusTypeUsb});
}

}  // namespace kov::station
