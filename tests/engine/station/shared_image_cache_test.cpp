// The image cache concurrent station formats share: one read of a file however many
// formats use it at once, bytes freed when none does, a changed file read anew, and the
// refusals of the streamed reader.
#include "station/shared_image_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace kov::station {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class SharedImageCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kov_image_cache_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string Write(const std::string& name, size_t size, uint8_t seed) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 31 + seed);
        }
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return (dir / name).string();
    }
    static Bytes ReadAll(operations::ImageSource& image) {
        Bytes bytes(static_cast<size_t>(image.Size()));
        EXPECT_TRUE(image.ReadAt(0, bytes.data(), bytes.size()));
        return bytes;
    }
    static Bytes Expected(size_t size, uint8_t seed) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 31 + seed);
        }
        return bytes;
    }
    fs::path dir;
    SharedImageCache cache;
};

TEST_F(SharedImageCacheTest, FormatsUsingAFileAtOnceShareOneReadOfIt) {
    const std::string image = Write("image.iso", 300000, 1);
    const std::string signature = Write("image.sig", 128, 2);
    constexpr int kFormats = 8;
    std::latch allHolding(kFormats);
    std::vector<std::future<bool>> formats;
    for (int i = 0; i < kFormats; ++i) {
        formats.push_back(std::async(std::launch::async, [&] {
            const auto source = cache.OpenImage(image);
            const auto sig = cache.ReadSignature(signature);
            // Every format holds its bytes until all have theirs.
            allHolding.arrive_and_wait();
            return source && sig && ReadAll(*source) == Expected(300000, 1) &&
                   *sig == Expected(128, 2);
        }));
    }
    for (auto& format : formats) {
        EXPECT_TRUE(format.get());
    }
    EXPECT_EQ(cache.FileReads(), 2u) << "the image once and the signature once";

    // Nobody uses them now: the bytes are gone, and the next format reads the file again.
    const auto again = cache.OpenImage(image);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(cache.FileReads(), 3u);
    // A read past the end is refused, not served from elsewhere.
    uint8_t byte = 0;
    EXPECT_FALSE(again->ReadAt(300000, &byte, 1));
    EXPECT_TRUE(again->ReadAt(299999, &byte, 1));
}

TEST_F(SharedImageCacheTest, AFileChangedWhileInUseIsReadAgainAndTheOldBytesStay) {
    const std::string image = Write("image.iso", 5000, 1);
    const auto first = cache.OpenImage(image);
    ASSERT_NE(first, nullptr);
    Write("image.iso", 6000, 9);  // rewritten under the same name
    const auto second = cache.OpenImage(image);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(cache.FileReads(), 2u);
    EXPECT_EQ(ReadAll(*first), Expected(5000, 1))
        << "a format under way keeps what it started with";
    EXPECT_EQ(ReadAll(*second), Expected(6000, 9));
}

TEST_F(SharedImageCacheTest, RefusesWhatTheStreamedReaderRefusesWithoutReadingIt) {
    Write("empty.iso", 0, 0);
    const std::string longSignature = Write("long.sig", operations::MAX_SIGNATURE_LENGTH + 1, 0);
    const std::string longest = Write("longest.sig", operations::MAX_SIGNATURE_LENGTH, 0);
    EXPECT_EQ(cache.OpenImage((dir / "missing.iso").string()), nullptr);
    EXPECT_EQ(cache.OpenImage((dir / "empty.iso").string()), nullptr);
    EXPECT_EQ(cache.OpenImage(dir.string()), nullptr) << "a directory";
    EXPECT_EQ(cache.ReadSignature(longSignature), nullptr);
    EXPECT_EQ(cache.ReadSignature((dir / "empty.iso").string()), nullptr);
    EXPECT_EQ(cache.FileReads(), 0u);
    EXPECT_NE(cache.ReadSignature(longest), nullptr);
}

}  // namespace
}  // namespace kov::station
