// The one engine of a loaded library, shared by both exported tables.
#pragma once

#include "engine.h"

namespace kov::abi {

// Created on first use; destroyed when the library is unloaded (or the process ends), which
// stops a monitor thread still running before the library's code goes away.
operations::Engine& TheEngine();

}  // namespace kov::abi
