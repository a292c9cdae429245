// POSIX: open with O_NONBLOCK (a FIFO without a writer would otherwise block open()),
// fstat, then plain blocking reads with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "regular_file.h"

namespace kov::platform {

FileStatus RegularFile::Open(const std::string& path) {
    // Reopening releases any earlier descriptor and zeroes the identity first, so a failed Open
    // leaves nothing open.
    Close();
    osError_ = 0;
    // O_NOCTTY stops a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of child programs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        osError_ = errno;
        return FileStatus::CannotOpen;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        osError_ = errno;
        ::close(fd);
        return FileStatus::CannotOpen;
    }
    // The type is checked on the opened descriptor, not the path, so a path swapped after the
    // check cannot slip past.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileStatus::NotRegular;
    }
    // Regular files never block; the flag is dropped so reads behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    identity_.volume = static_cast<uint64_t>(st.st_dev);
    identity_.file = static_cast<uint64_t>(st.st_ino);
    identity_.size = static_cast<uint64_t>(st.st_size);
    // The time is in nanoseconds, for example 10 s plus 5 ns gives 10000000005.
    identity_.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return FileStatus::Ok;
}

FileStatus RegularFile::ReadAt(uint64_t offset, void* out, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < length) {
        // A short read is not an error: the loop continues at offset plus done for the remaining
        // bytes.
        const ssize_t n = ::pread(static_cast<int>(handle_), bytes + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // n == 0 means the file ended early; osError_ stays 0 to tell a shrunk file from an OS
        // failure.
        if (n <= 0) {
            osError_ = n < 0 ? errno : 0;
            return FileStatus::ReadFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    return FileStatus::Ok;
}

void RegularFile::Close() {
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    identity_ = {};
}

}  // namespace kov::platform
