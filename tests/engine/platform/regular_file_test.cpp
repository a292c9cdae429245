// Reading operator-named files through the platform: regular files only, refused by type
// before anything is read, reads at an offset that fail when the file has shrunk. Built
// for each platform's backend (posix/ here, windows/ in the Windows suite).
#include "regular_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kov::platform {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kov_regular_file_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

TEST_F(RegularFileTest, OpensARegularFileAndReadsAtAnOffset) {
    RegularFile file;
    ASSERT_EQ(file.Open(Write("a.bin", "0123456789")), FileStatus::Ok);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Size(), 10u);
    char out[4] = {};
    ASSERT_EQ(file.ReadAt(3, out, sizeof(out)), FileStatus::Ok);
    EXPECT_EQ(std::string(out, 4), "3456");
    // The file ends before the bytes asked for (it shrank, or the caller asked too much).
    EXPECT_EQ(file.ReadAt(8, out, sizeof(out)), FileStatus::ReadFailed);
    // Moving hands the open file over.
    RegularFile moved = std::move(file);
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_FALSE(file.IsOpen());
}

// What the station's image cache relies on to tell whether a file it holds is still the
// file on disk.
TEST_F(RegularFileTest, IdentityIsTheSameForTheSameFileAndChangesWithIt) {
    const std::string a = Write("a.bin", "0123456789");
    const std::string b = Write("b.bin", "0123456789");
    RegularFile first;
    RegularFile again;
    RegularFile other;
    ASSERT_EQ(first.Open(a), FileStatus::Ok);
    ASSERT_EQ(again.Open(a), FileStatus::Ok);
    ASSERT_EQ(other.Open(b), FileStatus::Ok);
    EXPECT_EQ(first.Identity(), again.Identity());
    EXPECT_EQ(first.Identity().size, 10u);
    EXPECT_NE(first.Identity(), other.Identity()) << "same bytes, another file";

    // Rewritten in place with another length, or with a later modification time.
    Write("a.bin", "01234567890");
    RegularFile longer;
    ASSERT_EQ(longer.Open(a), FileStatus::Ok);
    EXPECT_NE(longer.Identity(), first.Identity());
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::hours(1));
    RegularFile touched;
    ASSERT_EQ(touched.Open(a), FileStatus::Ok);
    EXPECT_NE(touched.Identity(), longer.Identity());
    EXPECT_EQ(touched.Identity().size, longer.Identity().size);
    EXPECT_EQ(RegularFile().Identity(), FileIdentity{});
}

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    struct Case {
        const char* what;
        std::string path;
        FileStatus status;
    };
    std::vector<Case> cases = {
        {"directory", dir_.string(), FileStatus::NotRegular},
        {"missing", (dir_ / "none").string(), FileStatus::CannotOpen},
    };
#ifndef _WIN32
    // A FIFO without a writer: an ordinary open for reading would block for ever.
    ASSERT_EQ(mkfifo((dir_ / "fifo").string().c_str(), 0600), 0);
    cases.push_back({"FIFO", (dir_ / "fifo").string(), FileStatus::NotRegular});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegularFile file;
        EXPECT_EQ(file.Open(c.path), c.status);
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_STREQ(FileStatusText(FileStatus::NotRegular), "not a regular file");
}

}  // namespace
}  // namespace kov::platform
