// The machine-wide named lock on Linux: a lock file in a shared directory (/dev/shm),
// held with flock() on the outermost acquisition and an in-process recursive mutex, so
// the owning thread may re-enter it. The kernel drops the flock of a process that dies
// while holding it, which is how an abandoned lock is recovered. A named claim is a
// lock file of its own name held with flock() alone: the flock belongs to the open file,
// not to a thread, and two opens of one file exclude each other, also in one process.
#pragma once

#include <memory>
#include <string>

#include "host_services.h"

namespace kov::platform::linux_backend {

// The lock file's name for a lock name: "kovformat-lock-" and the name with every byte
// outside [A-Za-z0-9._-] written as %XX. A result longer than a file name may be is cut
// and ends in '~' and a 64-bit hash of the whole lock name, so long names stay distinct.
std::string LockFileName(const std::string& lockName);

// Creates (mode 0666 whatever the umask, so other accounts can share it) or opens the lock
// file for lockName in directory. nullptr when it cannot be opened or is not a regular
// file. Two lock objects of one name exclude each other even within one process; only
// the same object is recursive.
std::unique_ptr<NamedLock> CreateLockFile(const std::string& directory,
                                          const std::string& lockName);

// The claim file's name: as LockFileName, with the prefix "kovformat-claim-".
std::string ClaimFileName(const std::string& claimName);

// Opens (creating it as CreateLockFile does) the claim file for claimName in directory
// and takes its flock without waiting: Claimed, HeldElsewhere when another open file
// holds it, Failed (osError set) when the file cannot be opened or locked.
ClaimAttempt TryClaimFile(const std::string& directory, const std::string& claimName);

}  // namespace kov::platform::linux_backend
