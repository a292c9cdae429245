/*
 * Function-local statics give the library one engine and one image cache, each built on its first
 * call.
 */
#include "engine_instance.h"

namespace kov::abi {

operations::Engine& TheEngine() {
    static operations::Engine engine(platform::ActivePlatform());
    return engine;
}

station::SharedImageCache& TheImageCache() {
    static station::SharedImageCache cache;
    return cache;
}

}  // namespace kov::abi
