#include "platform.h"

#include <cstdlib>

namespace kov::platform {

Platform& ActivePlatform() {
    // Chosen once per process; the object lives until the process ends so that threads
    // still running at exit never see it destroyed.
    static Platform* const active = [] {
        const char* bus = std::getenv("KOVINIT_SIMBUS");
        std::unique_ptr<Platform> chosen =
            (bus != nullptr && *bus != '\0') ? CreateSimbusPlatform(bus) : CreateNativePlatform();
        return chosen.release();
    }();
    return *active;
}

}  // namespace kov::platform
