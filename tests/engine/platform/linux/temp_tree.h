// A temporary directory tree for tests of the Linux backend, removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kov::platform::linux_backend {

class TempTree : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kovformat-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Creates a directory (and its parents) below root.
    std::filesystem::path Dir(const std::string& relative) {
        const auto path = root / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    // Creates a symlink below root pointing at another path below root.
    void Link(const std::string& relative, const std::string& target) {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_directory_symlink(root / target, path);
    }
    void File(const std::string& relative) {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).put('\n');
    }

    std::filesystem::path root;
};

}  // namespace kov::platform::linux_backend
