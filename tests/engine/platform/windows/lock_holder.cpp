// A second process for the named-lock and named-claim tests.
//   kov_lock_holder LOCK HELD_EVENT RELEASE_EVENT hold|abandon|claim
// Acquires the named lock (or, for "claim", claims the name) through the Windows backend,
// signals HELD_EVENT, waits (at most 30 s) for RELEASE_EVENT, then releases the lock
// ("hold") or exits still owning the lock ("abandon") or the claim ("claim"). Exit code 0
// when it went as asked.
#include <windows.h>

#include <cstring>

#include "platform.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    const bool abandon = std::strcmp(argv[4], "abandon") == 0;
    const bool claim = std::strcmp(argv[4], "claim") == 0;
    std::unique_ptr<kov::platform::HostServices> platform = kov::platform::CreateNativeServices();
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (held == nullptr || release == nullptr) {
        return 3;
    }
    if (claim) {
        kov::platform::ClaimAttempt attempt = platform->TryClaim(argv[1]);
        if (attempt.status != kov::platform::ClaimStatus::Claimed) {
            return 3;
        }
        SetEvent(held);
        if (WaitForSingleObject(release, 30000) != WAIT_OBJECT_0) {
            return 4;
        }
        attempt.claim.release();  // never destroyed: the process ends holding the claim
        return 0;
    }
    std::unique_ptr<kov::platform::NamedLock> lock = platform->CreateNamedLock(argv[1]);
    if (lock == nullptr || !lock->Acquire()) {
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
