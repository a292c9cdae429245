// Threads on Windows: started with _beginthreadex (the C runtime's per-thread state is set
// up for the new thread), ended by force with TerminateThread.
#pragma once

#include <functional>
#include <memory>

#include "host_services.h"

namespace kov::platform::windows_backend {

// Starts fn on a new thread; nullptr when the thread cannot be created.
std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn);

}  // namespace kov::platform::windows_backend
