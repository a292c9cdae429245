// POSIX implementations of the platform services that do not touch devices: threads,
// sleeping, dynamic libraries and the program's path. Shared by the linux and simbus
// backends.
#pragma once

#include <memory>
#include <string>

#include "platform.h"

namespace kov::platform::posix {

std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn);
void SleepMs(uint32_t ms);
std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName);
std::string ProgramPath();

}  // namespace kov::platform::posix
