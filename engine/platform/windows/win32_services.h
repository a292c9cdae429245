// Windows implementations of the platform services that do not touch devices: sleeping,
// dynamic libraries and the program's path.
#pragma once

#include <memory>
#include <string>

#include "platform.h"

namespace kov::platform::windows_backend {

void SleepMs(uint32_t ms);

// LoadLibraryA (the system's search rules for a bare file name); nullptr on failure. The
// library is freed when the object is destroyed.
std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName);

// GetModuleFileNameA of the program; "" when unknown.
std::string ProgramPath();

}  // namespace kov::platform::windows_backend
