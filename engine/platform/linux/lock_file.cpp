#include "linux/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kov::platform::linux_backend {

namespace {

constexpr size_t kMaxFileName = 255;
constexpr const char* kLockPrefix = "kovformat-lock-";
constexpr const char* kClaimPrefix = "kovformat-claim-";

uint64_t Fnv1a(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

bool SafeByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

class LockFile final : public NamedLock {
  public:
    explicit LockFile(int fd) : fd_(fd) {}
    ~LockFile() override { close(fd_); }  // closing drops a flock still held
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool Acquire() override {
        mutex_.lock();
        if (depth_ == 0) {
            while (flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    mutex_.unlock();
                    return false;
                }
            }
        }
        ++depth_;
        owner_.store(std::this_thread::get_id());
        return true;
    }

    LockAttempt TryAcquire() override {
        if (!mutex_.try_lock()) {
            return LockAttempt::Busy;
        }
        if (depth_ == 0) {
            int result = flock(fd_, LOCK_EX | LOCK_NB);
            while (result != 0 && errno == EINTR) {
                result = flock(fd_, LOCK_EX | LOCK_NB);
            }
            if (result != 0) {
                const bool busy = errno == EWOULDBLOCK;
                mutex_.unlock();
                return busy ? LockAttempt::Busy : LockAttempt::Failed;
            }
        }
        ++depth_;
        owner_.store(std::this_thread::get_id());
        return LockAttempt::Acquired;
    }

    bool Release() override {
        if (owner_.load() != std::this_thread::get_id()) {
            return false;
        }
        if (--depth_ == 0) {
            owner_.store(std::thread::id());
            flock(fd_, LOCK_UN);
        }
        mutex_.unlock();
        return true;
    }

  private:
    int fd_;
    std::recursive_mutex mutex_;  // orders this process's threads; flock orders processes
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // only touched by the thread holding mutex_
};

// Holds the flock of its open file until destroyed.
class ClaimFile final : public NamedClaim {
  public:
    explicit ClaimFile(int fd) : fd_(fd) {}
    ~ClaimFile() override { close(fd_); }  // closing the only descriptor drops the flock
    ClaimFile(const ClaimFile&) = delete;
    ClaimFile& operator=(const ClaimFile&) = delete;

  private:
    int fd_;
};

// prefix, then the name with every byte outside [A-Za-z0-9._-] written as %XX, cut to a
// file name's length with a hash of the whole name.
std::string EscapedFileName(const char* prefix, const std::string& name) {
    std::string file = prefix;
    for (unsigned char c : name) {
        if (SafeByte(c)) {
            file += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            file += escaped;
        }
    }
    if (file.size() > kMaxFileName) {
        char hash[18];
        std::snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        file.resize(kMaxFileName - 17);
        file += hash;
    }
    return file;
}

// Opens or creates the shared file, mode 0666 whatever the umask; -1 (errno set) when it
// cannot be opened or is not a regular file.
int OpenSharedFile(const std::string& path) {
    // O_NOFOLLOW: the directory is world-writable, so a planted symlink must not redirect us.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // The umask may have narrowed the mode; widen it so other accounts can share the file.
    // Fails harmlessly when another account created it.
    if (status.st_uid == geteuid()) {
        fchmod(fd, 0666);
    }
    return fd;
}

}  // namespace

std::string LockFileName(const std::string& lockName) {
    return EscapedFileName(kLockPrefix, lockName);
}

std::string ClaimFileName(const std::string& claimName) {
    return EscapedFileName(kClaimPrefix, claimName);
}

std::unique_ptr<NamedLock> CreateLockFile(const std::string& directory,
                                          const std::string& lockName) {
    const int fd = OpenSharedFile(directory + "/" + LockFileName(lockName));
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<LockFile>(fd);
}

ClaimAttempt TryClaimFile(const std::string& directory, const std::string& claimName) {
    ClaimAttempt attempt;
    const int fd = OpenSharedFile(directory + "/" + ClaimFileName(claimName));
    if (fd < 0) {
        attempt.osError = errno;
        return attempt;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            attempt.status = ClaimStatus::HeldElsewhere;
        } else {
            attempt.osError = error;
        }
        return attempt;
    }
    attempt.status = ClaimStatus::Claimed;
    attempt.claim = std::make_unique<ClaimFile>(fd);
    return attempt;
}

}  // namespace kov::platform::linux_backend
