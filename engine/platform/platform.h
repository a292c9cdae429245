// The platform as the engine's components see it: a device bus (device_bus.h) and the
// host services (host_services.h), two seams chosen apart. The active pair is chosen once
// per process: the simulated bus when the environment variable KOVINIT_SIMBUS names a bus
// directory, else the native one; the host services are always the native ones.
#pragma once

#include <memory>
#include <string>

#include "device_bus.h"
#include "host_services.h"

namespace kov::platform {

// The two seams a component that needs both is given. Holds references: the bus and the
// services outlive every Platform made of them.
struct Platform {
    DeviceBus& bus;
    HostServices& host;
};

// The bus and the services of this process, chosen on first use and kept until the
// process (or the library holding them) ends.
DeviceBus& ActiveBus();
HostServices& ActiveServices();
// Both of the above.
Platform& ActivePlatform();

// The native bus and services (each defined in its backend folder), and the simulated
// bus over a bus directory.
std::unique_ptr<DeviceBus> CreateNativeBus();
std::unique_ptr<HostServices> CreateNativeServices();
std::unique_ptr<DeviceBus> CreateSimbusBus(const std::string& busDirectory);

}  // namespace kov::platform
