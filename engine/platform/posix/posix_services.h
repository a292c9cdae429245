// The host services on POSIX systems: pthreads, nanosleep, dlopen, /proc/self/exe, and
// the Linux lock files (linux/lock_file.h) for named locks.
#pragma once

#include <memory>
#include <string>

#include "host_services.h"

namespace kov::platform::posix {

// The host services with named locks and claims as lock files in lockDirectory (/dev/shm
// natively; tests give a temporary directory).
std::unique_ptr<HostServices> CreatePosixServices(std::string lockDirectory);

}  // namespace kov::platform::posix
