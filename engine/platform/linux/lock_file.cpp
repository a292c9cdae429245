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
constexpr const char* kPrefix = "kovformat-lock-";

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

}  // namespace

std::string LockFileName(const std::string& lockName) {
    std::string name = kPrefix;
    for (unsigned char c : lockName) {
        if (SafeByte(c)) {
            name += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            name += escaped;
        }
    }
    if (name.size() > kMaxFileName) {
        char hash[18];
        std::snprintf(hash, sizeof(hash), "~%016llx",
                      static_cast<unsigned long long>(Fnv1a(lockName)));
        name.resize(kMaxFileName - 17);
        name += hash;
    }
    return name;
}

std::unique_ptr<NamedLock> CreateLockFile(const std::string& directory,
                                          const std::string& lockName) {
    const std::string path = directory + "/" + LockFileName(lockName);
    // O_NOFOLLOW: the directory is world-writable, so a planted symlink must not redirect us.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    // The umask may have narrowed the mode; widen it so other accounts can share the lock.
    // Fails harmlessly when another account created the file.
    if (status.st_uid == geteuid()) {
        fchmod(fd, 0666);
    }
    return std::make_unique<LockFile>(fd);
}

}  // namespace kov::platform::linux_backend
