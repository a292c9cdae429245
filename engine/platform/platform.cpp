#include "platform.h"

#include <cstdlib>

namespace kov::platform {

// Chosen once per module. Objects that use them (the engine) are created after them and
// so destroyed before them when the library unloads or the process ends.
HostServices& ActiveServices() {
    static const std::unique_ptr<HostServices> services = CreateNativeServices();
    return *services;
}

DeviceBus& ActiveBus() {
    static const std::unique_ptr<DeviceBus> bus = [] {
        const char* directory = std::getenv("KOVINIT_SIMBUS");
        return (directory != nullptr && *directory != '\0') ? CreateSimbusBus(directory)
                                                            : CreateNativeBus();
    }();
    return *bus;
}

Platform& ActivePlatform() {
    static Platform active{ActiveBus(), ActiveServices()};
    return active;
}

}  // namespace kov::platform
