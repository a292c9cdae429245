// A second process for the named-lock tests.
//   kov_lock_holder LOCK HELD_EVENT RELEASE_EVENT hold|abandon
// Acquires the named lock through the Windows backend, signals HELD_EVENT, waits (at most
// 30 s) for RELEASE_EVENT, then releases the lock ("hold") or exits still owning it
// ("abandon"). Exit code 0 when it went as asked.
#include <windows.h>

#include <cstring>

#include "platform.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    const bool abandon = std::strcmp(argv[4], "abandon") == 0;
    std::unique_ptr<kov::platform::HostServices> platform = kov::platform::CreateNativeServices();
    std::unique_ptr<kov::platform::NamedLock> lock = platform->CreateNamedLock(argv[1]);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (lock == nullptr || held == nullptr || release == nullptr || !lock->Acquire()) {
        return 3;
    }
    SetEvent(held);
    if (WaitForSingleObject(release, 30000) != WAIT_OBJECT_0) {
        return 4;
    }
    if (abandon) {
        return 0;  // the thread ends owning the mutex
    }
    return lock->Release() ? 0 : 5;
}
