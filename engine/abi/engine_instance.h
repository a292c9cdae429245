// The one engine of a loaded library, shared by both exported tables.
#pragma once

#include "engine.h"
#include "station/shared_image_cache.h"

namespace kov::abi {

// Created on first use; destroyed when the library is unloaded (or the process ends), which
// stops a monitor thread still running before the library's code goes away.
operations::Engine& TheEngine();

// The image and signature files shared by every station's formats in this process.
station::SharedImageCache& TheImageCache();

}  // namespace kov::abi
