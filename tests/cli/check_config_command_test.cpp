// kovctl check-config, run as a separate program against settings files in a temporary
// directory: exit codes, the JSON object's shape, and what it says about failures (of the
// batch sections and of [Records]).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int exitCode = -1;
    std::string out;
};

const char* const kValid =
    "[Format Options]\r\nBatchFormat=true\r\nPKIFormat=true\r\nUpdateISO=true\r\n"
    "[PKI Parameters]\r\nSOPIN=12345678\r\nUserPIN=1234\r\nSOPINRetry=6\r\nUserPINRetry=15\r\n"
    "TokenName=Token\r\nRSACount=9\r\n"
    "[ISOFile Options]\r\nISOName=img/a.iso\r\nSIGName=img/a.sig\r\n";

class CheckConfigTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kovctl_check_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "img");
        Write("img/a.iso", "iso");
        Write("img/a.sig", "sig");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    // Runs a kovctl program with arguments (already quoted), from the temporary directory;
    // stdout is captured, stderr dropped.
    ProgramRun Kovctl(const std::string& args, const std::string& program = KOVCTL_PATH) const {
        const std::string command =
            "cd '" + dir_.string() + "' && '" + program + "' " + args + " 2>/dev/null";
        ProgramRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return run;
        }
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            run.out.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    nlohmann::json Json(const ProgramRun& run) const {
        return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    }

    fs::path dir_;
};

TEST_F(CheckConfigTest, ValidFileReportsOkWithResolvedSettings) {
    Write("k.ini", kValid);
    const ProgramRun run = Kovctl("check-config --ini k.ini --json");
    EXPECT_EQ(run.exitCode, 0);
    const nlohmann::json j = Json(run);
    ASSERT_TRUE(j.is_object()) << run.out;
    EXPECT_EQ(j["ini"], Path("k.ini"));
    EXPECT_EQ(j["ok"], true);
    EXPECT_TRUE(j["failed"].is_null());
    const nlohmann::json& s = j["settings"];
    EXPECT_EQ(s.size(), 11u);
    EXPECT_EQ(s["BatchFormat"], true);
    EXPECT_EQ(s["PKIFormat"], true);
    EXPECT_EQ(s["UpdateISO"], true);
    EXPECT_EQ(s["ISOName"], Path("img/a.iso"));  // resolved against the INI's directory
    EXPECT_EQ(s["SIGName"], Path("img/a.sig"));
    EXPECT_EQ(s["SOPIN"], "****");
    EXPECT_EQ(s["UserPIN"], "****");
    EXPECT_EQ(s["TokenName"], "Token");
    EXPECT_EQ(s["SOPINRetry"], 6);
    EXPECT_EQ(s["UserPINRetry"], 15);
    EXPECT_EQ(s["RSACount"], 9);

    const nlohmann::json secrets = Json(Kovctl("check-config --ini k.ini --json --show-secrets"));
    EXPECT_EQ(secrets["settings"]["SOPIN"], "12345678");
    EXPECT_EQ(secrets["settings"]["UserPIN"], "1234");

    const ProgramRun human = Kovctl("check-config --ini k.ini");
    EXPECT_EQ(human.exitCode, 0);
    EXPECT_NE(human.out.find("ISOName:       " + Path("img/a.iso")), std::string::npos);
    EXPECT_EQ(human.out.find("12345678"), std::string::npos);
    EXPECT_EQ(human.out.substr(human.out.size() - 3), "OK\n");
}

TEST_F(CheckConfigTest, InvalidFileNamesSectionKeyAndReason) {
    std::string text = kValid;
    text.replace(text.find("UserPINRetry=15"), 15, "UserPINRetry=16");
    Write("k.ini", text);
    const ProgramRun run = Kovctl("check-config --ini k.ini --json");
    EXPECT_EQ(run.exitCode, 1);
    const nlohmann::json j = Json(run);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["failed"], (nlohmann::json{{"section", "PKI Parameters"},
                                           {"key", "UserPINRetry"},
                                           {"reason", "retry limit above 15"}}));
    // The settings as they stand after the partial load; the image section never ran.
    EXPECT_EQ(j["settings"]["SOPIN"], "****");
    EXPECT_EQ(j["settings"]["UserPINRetry"], 16);
    EXPECT_EQ(j["settings"]["ISOName"], "");

    const ProgramRun human = Kovctl("check-config --ini k.ini");
    EXPECT_EQ(human.exitCode, 1);
    EXPECT_NE(human.out.find("FAILED: section \"PKI Parameters\", key \"UserPINRetry\": "
                             "retry limit above 15"),
              std::string::npos)
        << human.out;
}

TEST_F(CheckConfigTest, TheRecordsSectionIsCheckedAfterTheBatchSections) {
    setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    const std::string local = Path("data") + "/kovformat/records.db";
    struct Case {
        const char* records;    // the [Records] section ("" for none)
        const char* failedKey;  // nullptr: valid
        nlohmann::json shown;   // "records" of the JSON object when valid
    };
    const Case cases[] = {
        {"", nullptr, {{"Store", local}, {"Timeout", 1500}, {"AlreadyProvisioned", "skip"}}},
        {"[Records]\r\nStore=postgresql://kov:secret@db.example/kov\r\nStation=desk-3\r\n"
         "Timeout=800\r\nAlreadyProvisioned=again\r\n",
         nullptr,
         {{"Store", "PostgreSQL user=kov dbname=kov host=db.example (outbox " + local + ")"},
          {"Station", "desk-3"},
          {"Timeout", 800},
          {"AlreadyProvisioned", "again"}}},
        {"[Records]\r\nStore=records.db\r\nAlreadyProvisioned=SKIP\r\n",
         nullptr,
         {{"Store", Path("records.db")}, {"AlreadyProvisioned", "skip"}}},
        {"[Records]\r\nStore=host='unterminated\r\n", "Store", nullptr},
        {"[Records]\r\nTimeout=10\r\n", "Timeout", nullptr},
        {"[Records]\r\nAlreadyProvisioned=ask\r\n", "AlreadyProvisioned", nullptr},
        {"[Records]\r\nStroe=records.db\r\n", "Stroe", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        Write("k.ini", std::string(kValid) + c.records);
        const ProgramRun run = Kovctl("check-config --ini k.ini --json");
        const nlohmann::json j = Json(run);
        ASSERT_TRUE(j.is_object()) << run.out;
        if (c.failedKey == nullptr) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(j["ok"], true);
            for (const auto& [key, value] : c.shown.items()) {
                EXPECT_EQ(j["records"][key], value) << key;
            }
            EXPECT_EQ(run.out.find("secret"), std::string::npos) << "a password was shown";
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["failed"]["section"], "Records");
        EXPECT_EQ(j["failed"]["key"], c.failedKey);
        EXPECT_FALSE(j["failed"]["reason"].get<std::string>().empty());
        EXPECT_TRUE(j["records"].is_null());
        EXPECT_EQ(j["settings"]["TokenName"], "Token");  // the batch sections loaded
    }

    // In words: the section's values, or the key at fault and why.
    Write("k.ini", std::string(kValid) + "[Records]\r\nAlreadyProvisioned=again\r\n");
    const ProgramRun human = Kovctl("check-config --ini k.ini");
    EXPECT_EQ(human.exitCode, 0);
    EXPECT_NE(human.out.find("Records:       " + local + "\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("AlreadyProvisioned: again\n"), std::string::npos) << human.out;
    Write("k.ini", std::string(kValid) + "[Records]\r\nAlreadyProvisioned=ask\r\n");
    const ProgramRun bad = Kovctl("check-config --ini k.ini");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("FAILED: section \"Records\", key \"AlreadyProvisioned\": must be "
                           "skip or again\n"),
              std::string::npos)
        << bad.out;
    unsetenv("XDG_DATA_HOME");
}

TEST_F(CheckConfigTest, FlagsChooseTheSectionsUnlessAll) {
    // PKI Parameters is broken but PKIFormat is false: the page would not load it.
    Write("k.ini",
          "[Format Options]\nBatchFormat=false\nPKIFormat=false\nUpdateISO=false\n"
          "[PKI Parameters]\nSOPIN=\n");
    EXPECT_EQ(Kovctl("check-config --ini k.ini").exitCode, 0);
    const ProgramRun all = Kovctl("check-config --ini k.ini --all --json");
    EXPECT_EQ(all.exitCode, 1);
    EXPECT_EQ(Json(all)["failed"]["key"], "SOPIN");
    EXPECT_EQ(Json(all)["failed"]["reason"], "empty value");
}

TEST_F(CheckConfigTest, UnreadableFileAndUsageErrorsExitWithTwo) {
    const ProgramRun missing = Kovctl("check-config --ini nope.ini --json");
    EXPECT_EQ(missing.exitCode, 2);
    const nlohmann::json j = Json(missing);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["failed"]["key"].is_null());
    EXPECT_EQ(j["failed"]["reason"], "file cannot be opened: " + Path("nope.ini"));
    EXPECT_EQ(Kovctl("check-config --ini img --json").exitCode, 2);  // a directory

    EXPECT_EQ(Kovctl("check-config --bogus").exitCode, 2);
    EXPECT_EQ(Kovctl("check-config --ini").exitCode, 2);
    EXPECT_EQ(Kovctl("").exitCode, 2);
    EXPECT_EQ(Kovctl("no-such-command").exitCode, 2);
    EXPECT_EQ(Kovctl("check-config --help").exitCode, 0);
}

TEST_F(CheckConfigTest, EmptyFileIsInvalidNotUnreadable) {
    Write("k.ini", "");
    const ProgramRun run = Kovctl("check-config --ini k.ini --json");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Json(run)["failed"]["section"], "Format Options");
}

TEST_F(CheckConfigTest, BytesThatAreNotUtf8AreEscaped) {
    std::string text = kValid;
    text.replace(text.find("TokenName=Token"), 15, "TokenName=T\xFF\xFEk\x01");
    Write("k.ini", text);
    const ProgramRun run = Kovctl("check-config --ini k.ini --json");
    EXPECT_EQ(run.exitCode, 0);
    const nlohmann::json j = Json(run);
    ASSERT_TRUE(j.is_object()) << run.out;
    EXPECT_EQ(j["settings"]["TokenName"], "T\\xFF\\xFEk\\r");  // 0x01 reads as backslash r

    const ProgramRun human = Kovctl("check-config --ini k.ini");
    EXPECT_NE(human.out.find("TokenName:     T\\xFF\\xFEk\\r\n"), std::string::npos) << human.out;
}

TEST_F(CheckConfigTest, WithoutIniReadsTheFileBesideTheProgram) {
    fs::create_directories(dir_ / "bin");
    const std::string program = Path("bin/kovctl");
    fs::copy_file(KOVCTL_PATH, program);
    std::string text = kValid;
    text.replace(text.find("img/a.iso"), 9, "../img/a.iso");
    text.replace(text.find("img/a.sig"), 9, "../img/a.sig");
    Write("bin/kovctl.ini", text);
    const ProgramRun run = Kovctl("check-config --json", program);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const nlohmann::json j = Json(run);
    EXPECT_EQ(j["ini"], Path("bin/kovctl.ini"));
    EXPECT_EQ(j["settings"]["ISOName"], Path("bin/../img/a.iso"));
}

}  // namespace
