#include "platform.h"

#include <cstdlib>

namespace kov::platform {

Platform& ActivePlatform() {
    // Chosen once per module. Objects that use it (the engine) are created after it and so
    // destroyed before it when the library unloads or the process ends.
    static const std::unique_ptr<Platform> active = [] {
        const char* bus = std::getenv("KOVINIT_SIMBUS");
        return (bus != nullptr && *bus != '\0') ? CreateSimbusPlatform(bus) : CreateNativePlatform();
    }();
    return *active;
}

}  // namespace kov::platform
