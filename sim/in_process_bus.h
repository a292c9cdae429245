// A device bus over in-process tokens, for tests and benchmarks that want the real
// token model without sockets or a daemon. Devices are named like the simulated bus's
// sockets ("<directory>/tok<id>#cdrom&ven_usb&prod_...&rev_1.00"); the test plugs and
// unplugs tokens and running hot-plug receivers see arrival and removal. A token's latency
// is slept on the host services passed in, e.g. the fake platform with its recorded clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"
#include "sim/token.h"

namespace kov::sim {

class InProcessBus final : public platform::DeviceBus {
  public:
    explicit InProcessBus(platform::HostServices& clock, std::string directory = "/simbus");
    ~InProcessBus() override;

    // Plugs a new token and returns its id (1, 2, ...; never reused). A zero serial in
    // options is replaced by the id's default serial.
    uint32_t Plug(TokenOptions options = {});
    // false when no token of that id is plugged. Open handles to it fail from then on.
    bool Unplug(uint32_t id);
    // The device path of a plugged token, "" when none.
    std::string DevicePath(uint32_t id) const;
    // Runs fn on the token under its lock; false when none is plugged.
    bool WithToken(uint32_t id, const std::function<void(Token&)>& fn);

    // --- DeviceBus -------------------------------------------------------------------
    std::optional<std::vector<std::string>> EnumerateCdromPaths() override;
    KovHandle OpenDevice(const std::string& devicePath) override;
    bool CloseDevice(KovHandle device) override;
    std::optional<uint32_t> QueryBusType(KovHandle device) override;
    std::optional<std::string> DeviceIdentity(KovHandle device) override;
    // The token model's rejection of a request (or an injected fault) is NotCompleted, as
    // the simulated bus daemon reports it.
    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override;
    std::unique_ptr<platform::HotplugReceiver> CreateHotplugReceiver() override;

  private:
    class Receiver;
    struct Slot {
        explicit Slot(Token t) : token(std::move(t)) {}
        std::mutex mutex;
        Token token;
        std::string path;
        bool plugged = true;
    };

    std::shared_ptr<Slot> SlotOf(KovHandle device) const;
    void Notify(bool arrival, const std::string& path);

    platform::HostServices& clock_;
    std::string directory_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, std::shared_ptr<Slot>> tokens_;
    std::map<intptr_t, std::shared_ptr<Slot>> handles_;
    std::vector<Receiver*> receivers_;
    uint32_t nextId_ = 1;
    intptr_t nextHandle_ = 1000;
};

}  // namespace kov::sim
