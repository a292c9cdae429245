// Image and signature files read once and shared read-only by concurrent formats: the
// first format that asks for a file reads it whole into memory; every format asking for
// the same file (same path, and the file system says the same file, size and
// modification time) while those bytes are in use gets them too; the bytes are freed when
// the last format using them lets go. Memory stays about one copy of each file however
// many tokens are being formatted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image_source.h"
#include "regular_file.h"

namespace kov::station {

class SharedImageCache final : public operations::ImageFiles {
  public:
    // Any thread. Refuses what StreamedImageFiles refuses (a file that is not regular,
    // empty, too large: before it is read); a file that cannot be read through, or whose
    // bytes cannot be held in memory, is refused too. Concurrent calls for one file read it
    // once: the others wait for that read.
    std::shared_ptr<operations::ImageSource> OpenImage(const std::string& path) override;
    std::shared_ptr<const operations::SignatureBytes> ReadSignature(
        const std::string& path) override;

    // For tests and diagnostics: how many times a file was read from disk.
    size_t FileReads() const;

  private:
    using Bytes = std::vector<uint8_t>;
    struct Entry {
        std::mutex reading;  // held while one caller reads this path's file
        platform::FileIdentity identity;
        std::weak_ptr<const Bytes> bytes;
    };

    // The whole file at path when it is a regular file of 1 to maxSize bytes and can be
    // read; the bytes in use for that file when there are.
    std::shared_ptr<const Bytes> Load(const std::string& path, uint64_t maxSize);

    mutable std::mutex mutex_;  // guards entries_ and fileReads_, never held across a read
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    size_t fileReads_ = 0;
};

}  // namespace kov::station
