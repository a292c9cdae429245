// The host services on Windows (CreateNativeServices): Win32 threads, named mutexes,
// sleeping, dynamic libraries and the program's path; the last three also as functions.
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
