// Windows: CreateFileA never waits on a pipe's other end for an existing file, and a
// directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS; GetFileType tells a disk
// file from a pipe or a character device.
#include <windows.h>

#include <algorithm>

#include "regular_file.h"

namespace kov::platform {

// Closes any file already open first, so after a failed Open the object is closed with an empty
// identity.
FileStatus RegularFile::Open(const std::string& path) {
    Close();
    osError_ = 0;
    // The share flags let other processes keep reading and writing the file. OPEN_EXISTING never
    // creates a file.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        osError_ = static_cast<int>(GetLastError());
        // The attribute query only tells a directory (NotRegular) from anything else (CannotOpen).
        // osError_ keeps the error from CreateFileA.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? FileStatus::NotRegular
                   : FileStatus::CannotOpen;
    }
    // Pipes and character devices are refused with osError_ left at 0.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return FileStatus::NotRegular;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        osError_ = static_cast<int>(GetLastError());
        CloseHandle(file);
        return FileStatus::CannotOpen;
    }
    // For example, high 1 and low 2 join to 0x100000002.
    const auto join = [](DWORD high, DWORD low) { return uint64_t{high} << 32 | low; };
    handle_ = reinterpret_cast<intptr_t>(file);
    identity_.volume = information.dwVolumeSerialNumber;
    identity_.file = join(information.nFileIndexHigh, information.nFileIndexLow);
    identity_.size = join(information.nFileSizeHigh, information.nFileSizeLow);
    // The last-write time keeps its raw FILETIME value, as one 64-bit count.
    identity_.modified = static_cast<int64_t>(join(information.ftLastWriteTime.dwHighDateTime,
                                                   information.ftLastWriteTime.dwLowDateTime));
    return FileStatus::Ok;
}

// Each read carries its own position in OVERLAPPED and does not use a shared file pointer. The
// loop repeats until length bytes are in out; a length of 0 returns Ok at once.
FileStatus RegularFile::ReadAt(uint64_t offset, void* out, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED at{};
        const uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        // Pieces of at most 2^30 bytes always fit in a DWORD. For example, a 3 GiB read is done as
        // three 1 GiB reads.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), bytes + done, piece, &got, &at)) {
            osError_ = static_cast<int>(GetLastError());
            return FileStatus::ReadFailed;
        }
        if (got == 0) {
            osError_ = 0;  // the file ended early: it shrank since it was opened
            return FileStatus::ReadFailed;
        }
        done += got;
    }
    return FileStatus::Ok;
}

// Safe to call again; handle_ of -1 marks the closed state.
void RegularFile::Close() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
    identity_ = {};
}

}  // namespace kov::platform
