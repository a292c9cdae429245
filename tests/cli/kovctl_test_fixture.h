// What the kovctl end-to-end suites share: a scratch folder per test with a settings file
// (good.ini: PKI and a 40-sector image), the image and signature, the log's path, records
// kept in the folder, and helpers to read what kovctl wrote.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/simulated_bus.h"

namespace kov::testing {

inline const char* const kSoPin = "so-Pin-7J3Q9";
inline const char* const kUserPin = "user-Pin-5K2W";

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
}

inline std::vector<nlohmann::json> Events(const std::vector<nlohmann::json>& lines,
                                          const std::string& name) {
    std::vector<nlohmann::json> events;
    for (const nlohmann::json& line : lines) {
        if (line.is_object() && line.value("event", "") == name) {
            events.push_back(line);
        }
    }
    return events;
}

class KovctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kovctl_e2e_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Records of every run go to the test's folder, not the user's data directory.
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // An image of 40 sectors of varied bytes, and any non-empty signature.
        std::string image(40 * 2048, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 131 + i / 2048) & 0xFF);
        }
        Write("demo.iso", image);
        Write("demo.sig", "signature");
        Write("good.ini", Ini("true", "true", "true"));
        log_ = dir_ / "provisioning.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string Ini(const std::string& batch, const std::string& pki,
                           const std::string& iso) {
        return "[Format Options]\nBatchFormat=" + batch + "\nPKIFormat=" + pki +
               "\nUpdateISO=" + iso + "\n[PKI Parameters]\nSOPIN=" + kSoPin +
               "\nUserPIN=" + kUserPin +
               "\nSOPINRetry=6\nUserPINRetry=5\nTokenName=E2E\nRSACount=9\n"
               "[ISOFile Options]\nISOName=demo.iso\nSIGName=demo.sig\n";
    }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // No PIN in anything kovctl wrote.
    void ExpectNoPin(const std::string& text) const {
        EXPECT_EQ(text.find(kSoPin), std::string::npos) << text;
        EXPECT_EQ(text.find(kUserPin), std::string::npos) << text;
    }
    std::string Serial(SimulatedBus& bus, uint32_t id) const {
        return bus.Dump(id).value("serial", std::string("?"));
    }

    std::filesystem::path dir_;
    std::filesystem::path log_;
};

}  // namespace kov::testing
