#include "station/shared_image_cache.h"

#include <cstring>
#include <new>

namespace kov::station {

using operations::ImageSource;
using platform::FileStatus;
using platform::RegularFile;

namespace {

// One format's view of shared bytes.
class MemoryImage final : public ImageSource {
  public:
    explicit MemoryImage(std::shared_ptr<const std::vector<uint8_t>> bytes)
        : bytes_(std::move(bytes)) {}
    uint64_t Size() const override { return bytes_->size(); }
    bool ReadAt(uint64_t offset, uint8_t* out, size_t length) override {
        if (offset > bytes_->size() || length > bytes_->size() - offset) {
            return false;
        }
        std::memcpy(out, bytes_->data() + offset, length);
        return true;
    }

  private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace

std::shared_ptr<ImageSource> SharedImageCache::OpenImage(const std::string& path) {
    std::shared_ptr<const Bytes> bytes = Load(path, operations::MAX_IMAGE_SIZE);
    if (!bytes) {
        return nullptr;
    }
    return std::make_shared<MemoryImage>(std::move(bytes));
}

std::shared_ptr<const operations::SignatureBytes> SharedImageCache::ReadSignature(
    const std::string& path) {
    return Load(path, operations::MAX_SIGNATURE_LENGTH);
}

size_t SharedImageCache::FileReads() const {
    std::lock_guard lock(mutex_);
    return fileReads_;
}

std::shared_ptr<const SharedImageCache::Bytes> SharedImageCache::Load(const std::string& path,
                                                                      uint64_t maxSize) {
    RegularFile file;
    if (file.Open(path) != FileStatus::Ok || file.Size() == 0 || file.Size() > maxSize) {
        return nullptr;
    }
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        // Entries nobody uses or reads any more go, so the map does not grow with every
        // file ever named.
        std::erase_if(entries_, [](const auto& item) {
            return item.second.use_count() == 1 && item.second->bytes.expired();
        });
        std::shared_ptr<Entry>& slot = entries_[path];
        if (!slot) {
            slot = std::make_shared<Entry>();
        }
        entry = slot;
    }
    // One reader per path at a time: a format that comes while the file is being read
    // waits and then takes what was read.
    std::lock_guard reading(entry->reading);
    {
        std::lock_guard lock(mutex_);
        if (std::shared_ptr<const Bytes> held = entry->bytes.lock();
            held && entry->identity == file.Identity()) {
            return held;
        }
    }
    std::shared_ptr<Bytes> bytes;
    try {
        bytes = std::make_shared<Bytes>(static_cast<size_t>(file.Size()));
    } catch (const std::bad_alloc&) {
        return nullptr;  // an image this process cannot hold is refused like an unreadable one
    }
    if (file.ReadAt(0, bytes->data(), bytes->size()) != FileStatus::Ok) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    ++fileReads_;
    entry->identity = file.Identity();
    entry->bytes = bytes;
    return bytes;
}

}  // namespace kov::station
