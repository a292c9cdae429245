// Reading a file named by an operator (an image, a signature, a settings file) without
// ever waiting on something that is not a file: a FIFO, a device or a directory is refused
// by its type before a byte is read. One implementation per platform (posix/, windows/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kov::platform {

enum class FileStatus {
    Ok,
    CannotOpen,  // missing, no permission, ...: OsError() says why
    NotRegular,  // a directory, FIFO, socket or device
    ReadFailed,  // a read failed or ended before the size measured at open
};

// A short text for operators: "", "file cannot be opened", "not a regular file", ...
const char* FileStatusText(FileStatus status);

// Which version of which file an open file is, as measured at Open: the file system's
// identity of the file, its size and its last modification time (in the platform's
// units). Two opens with equal identities read the same bytes unless the file was
// rewritten within the time stamp's resolution without changing size.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    bool operator==(const FileIdentity&) const = default;
};

// An open regular file, read-only. Move-only; closes on destruction.
class RegularFile {
  public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens path for reading without blocking (POSIX: O_NONBLOCK, so a FIFO without a
    // writer does not hang the caller), then checks its type. Ok with the file open and
    // its size measured; CannotOpen (OsError() set) or NotRegular with nothing open.
    // Blocks only on the file system.
    FileStatus Open(const std::string& path);
    bool IsOpen() const;
    // The size measured at Open.
    uint64_t Size() const { return identity_.size; }
    // The identity measured at Open (all zero when nothing is open).
    const FileIdentity& Identity() const { return identity_; }
    // errno / GetLastError() of the last failure, 0 when none.
    int OsError() const { return osError_; }

    // Reads exactly length bytes at offset. Ok, or ReadFailed when the platform reports an
    // error or the file ends first (it shrank). Blocks on the file system.
    FileStatus ReadAt(uint64_t offset, void* out, std::size_t length);

  private:
    void Close();

    intptr_t handle_ = -1;  // file descriptor or HANDLE; -1 when closed
    FileIdentity identity_;
    int osError_ = 0;
};

}  // namespace kov::platform
