#include "engine_instance.h"

namespace kov::abi {

operations::Engine& TheEngine() {
    static operations::Engine engine(platform::ActivePlatform());
    return engine;
}

}  // namespace kov::abi
