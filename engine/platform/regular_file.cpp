/*
 * Implements the platform-independent parts of RegularFile: status texts, destruction and moves. A
 * move hands the descriptor over with std::exchange and leaves the source closed, with a zero
 * identity and error, so only one object ever closes a descriptor.
 */
#include "regular_file.h"

#include <utility>

namespace kov::platform {

const char* FileStatusText(FileStatus status) {
    switch (status) {
        case FileStatus::Ok:
            return "";
        case FileStatus::CannotOpen:
            return "file cannot be opened";
        case FileStatus::NotRegular:
            return "not a regular file";
        case FileStatus::ReadFailed:
            return "file cannot be read";
    }
    // This is reached only for a value outside the enumerators.
    return "file cannot be read";
}

RegularFile::~RegularFile() {
    Close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      identity_(std::exchange(other.identity_, {})),
      osError_(std::exchange(other.osError_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // Without this check, Close on a self-move would release the very descriptor being kept.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
        identity_ = std::exchange(other.identity_, {});
        osError_ = std::exchange(other.osError_, 0);
    }
    return *this;
}

bool RegularFile::IsOpen() const {
    return handle_ != -1;
}

}  // namespace kov::platform
