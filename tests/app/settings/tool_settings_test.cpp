/*
 * Tests for ToolSettings. Each LoadSettings call reads one section of a settings file into
 * Values(), and a failure is described by LastFailure() with its section, key, reason and
 * fileUnreadable flag. SettingsFileTest gives every test its own temporary directory. Its Load
 * helper writes kovformat.ini there and turns the result into "ok" or "key: reason", using "-"
 * when the failure names no key. The per-section fixtures rebind settings_ to that file in SetUp.
 * The tests fix failure texts, when values are stored relative to a failure, size limits, path
 * resolution against the ini's directory, and the helpers IniPathForProgram and ParseDecimal.
 */
#include "tool_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace kov::config {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding one settings file.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel processes and separate tests out of each
        // other's directories.
        dir_ = fs::temp_directory_path() /
               ("kov_settings_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything an earlier run with the same name left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Ends with a slash so names can be appended directly; programDirectory is expected in exactly
    // this form.
    std::string Dir() const { return dir_.string() + "/"; }
    std::string IniPath() const { return Dir() + "kovformat.ini"; }

    void WriteFile(const std::string& name, const std::string& bytes) const {
        fs::create_directories(fs::path(Dir() + name).parent_path());
        // Binary mode writes CR, zero and mark bytes unchanged. create_directories above makes
        // img/ for the ISO fixtures.
        std::ofstream(Dir() + name, std::ios::binary) << bytes;
    }
    void WriteIni(const std::string& text) const { WriteFile("kovformat.ini", text); }

    // Loads one section of text; the failure's key and reason, or "ok".
    std::string Load(const std::string& text, SettingsSection section) {
        WriteIni(text);
        return Outcome(settings_.LoadSettings(section));
    }
    std::string Outcome(bool ok) const {
        if (ok) {
            EXPECT_FALSE(settings_.LastFailure().has_value());
            return "ok";
        }
        const auto& f = settings_.LastFailure();
        EXPECT_TRUE(f.has_value());
        // A failure without a key, such as one about the whole file, prints its key as -.
        return f ? f->key.value_or("-") + ": " + f->reason : "no failure recorded";
    }

    fs::path dir_;
    // ToolSettings is built from a path, so the base starts on a name that is never written.
    // Section fixtures assign one bound to IniPath in SetUp, once dir_ is known.
    ToolSettings settings_{(fs::temp_directory_path() / "unused").string()};
};

class FormatOptionsTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        SettingsFileTest::SetUp();
        settings_ = ToolSettings(IniPath());
    }
    std::string LoadFlags(const std::string& lines) {
        return Load("[Format Options]\n" + lines, SettingsSection::FormatOptions);
    }
};

TEST_F(FormatOptionsTest, AnyLetterCaseOfTrueAndFalse) {
    // BatchFormat is read into autoBatch, PKIFormat into pkiFormat and UpdateISO into updateIso.
    EXPECT_EQ(LoadFlags("BatchFormat=TRUE\nPKIFormat=False\nUpdateISO=tRuE\n"), "ok");
    EXPECT_TRUE(settings_.Values().autoBatch);
    EXPECT_FALSE(settings_.Values().pkiFormat);
    EXPECT_TRUE(settings_.Values().updateIso);
}

TEST_F(FormatOptionsTest, FailuresSayWhichKeyAndWhy) {
    struct Case {
        const char* lines;
        const char* outcome;
    };
    // The second case fails only because of the blank after true in UpdateISO, since values are
    // not trimmed before comparison.
    const Case cases[] = {
        {"BatchFormat=yes\nPKIFormat=true\nUpdateISO=true\n",
         "BatchFormat: value must be true or false"},
        {"BatchFormat=true\nPKIFormat=true\nUpdateISO=true \n",
         "UpdateISO: value must be true or false"},
        {"PKIFormat=true\nUpdateISO=true\n", "BatchFormat: missing key"},
        {"BatchFormat=true\nPKIFormat=\nUpdateISO=true\n", "PKIFormat: empty value"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadFlags(c.lines), c.outcome) << c.lines;
        EXPECT_EQ(settings_.LastFailure()->section, "Format Options");
    }
}

TEST_F(FormatOptionsTest, FlagsReadBeforeTheFailingOneKeepTheirValues) {
    EXPECT_EQ(LoadFlags("BatchFormat=true\nPKIFormat=maybe\nUpdateISO=true\n"),
              "PKIFormat: value must be true or false");
    // Flags are stored as each is read. BatchFormat is already true when PKIFormat fails, and
    // UpdateISO is never reached, so updateIso stays false.
    EXPECT_TRUE(settings_.Values().autoBatch);
    EXPECT_FALSE(settings_.Values().updateIso);
    // An empty value fails before any flag is taken.
    EXPECT_EQ(LoadFlags("BatchFormat=false\nPKIFormat=true\nUpdateISO=\n"),
              "UpdateISO: empty value");
    // autoBatch is still true from the previous load although this text sets BatchFormat to false,
    // because the empty UpdateISO is caught before any flag is stored.
    EXPECT_TRUE(settings_.Values().autoBatch);
}

class PkiParametersTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        SettingsFileTest::SetUp();
        settings_ = ToolSettings(IniPath());
    }
    std::string LoadPki(const std::string& lines) {
        return Load("[PKI Parameters]\n" + lines, SettingsSection::PkiParameters);
    }
    static std::string Full(const std::string& soRetry) {
        return "SOPIN=12345678\nUserPIN=1234\nTokenName=Token\nSOPINRetry=" + soRetry +
               "\nUserPINRetry=6\nRSACount=9\n";
    }
};

TEST_F(PkiParametersTest, ValidSectionTakesEveryValueAsWritten) {
    EXPECT_EQ(LoadPki("SOPIN= 1234 \nUserPIN=0000\nTokenName=My Token\nSOPINRetry= 15\n"
                      "UserPINRetry=+3x\nRSACount=300\n"),
              "ok");
    const SettingValues& v = settings_.Values();
    EXPECT_EQ(v.soPin, " 1234 ");  // values are not trimmed
    EXPECT_EQ(v.userPin, "0000");
    EXPECT_EQ(v.tokenName, "My Token");
    // Numbers go through ParseDecimal: the blank before 15 is skipped and +3x stops at x, giving
    // 3. RSACount 300 minus 256 leaves 44.
    EXPECT_EQ(v.soPinRetry, 15);
    EXPECT_EQ(v.userPinRetry, 3);
    EXPECT_EQ(v.rsaCount, 44);  // 300 keeps its low 8 bits
}

TEST_F(PkiParametersTest, RetryLimits) {
    struct Case {
        const char* text;
        const char* outcome;
        int stored;
    };
    // The limit is checked after the value is cut to 8 bits. 256 becomes 0 and passes. -1 becomes
    // 255, and 99999999999 clamps to INT_MAX, whose low byte is also 255, so both fail. The cut
    // value is stored whether the check passes or not, and text without leading digits reads as 0.
    const Case cases[] = {
        {"15", "ok", 15},
        {"16", "SOPINRetry: retry limit above 15", 16},
        {"256", "ok", 0},
        {"-1", "SOPINRetry: retry limit above 15", 255},
        {"99999999999", "SOPINRetry: retry limit above 15", 255},
        {"x7", "ok", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadPki(Full(c.text)), c.outcome) << c.text;
        EXPECT_EQ(settings_.Values().soPinRetry, c.stored) << c.text;
    }
    // UserPINRetry has the same limit; the absent SOPINRetry reads as 0 and passes.
    EXPECT_EQ(LoadPki("SOPIN=1\nUserPIN=1\nTokenName=t\nUserPINRetry=16\n"),
              "UserPINRetry: retry limit above 15");
}

TEST_F(PkiParametersTest, MissingPinOrLabelFailsMissingNumbersReadAsZero) {
    // The missing-key text must never become a token's PIN or label.
    const std::pair<const char*, const char*> cases[] = {
        {"UserPIN=1\nTokenName=t\n", "SOPIN: missing key"},
        {"SOPIN=1\nTokenName=t\n", "UserPIN: missing key"},
        {"SOPIN=1\nUserPIN=1\n", "TokenName: missing key"},
        {"RSACount=2\n", "SOPIN: missing key"},
    };
    for (const auto& [lines, outcome] : cases) {
        EXPECT_EQ(LoadPki(lines), outcome) << lines;
    }
    // Absent numeric keys come out as 0 because ParseDecimal of INI_VALUE_MISSING is 0.
    EXPECT_EQ(LoadPki("SOPIN=1\nUserPIN=2\nTokenName=t\nRSACount=2\n"), "ok");
    const SettingValues& v = settings_.Values();
    EXPECT_EQ(v.soPinRetry, 0);
    EXPECT_EQ(v.userPinRetry, 0);
    EXPECT_EQ(v.rsaCount, 2);
}

TEST_F(PkiParametersTest, EmptyValueFailsAfterTheTextsAreStored) {
    // The PIN and label texts are all stored before any is checked for emptiness, so the later
    // keys hold this load's values.
    EXPECT_EQ(LoadPki("SOPIN=\nUserPIN=1111\nTokenName=t\n"), "SOPIN: empty value");
    EXPECT_EQ(settings_.Values().userPin, "1111");
    EXPECT_EQ(settings_.Values().tokenName, "t");
}

TEST_F(PkiParametersTest, ValuesLongerThanTheirFieldsFail) {
    const std::string pin259(PIN_MAX_LENGTH, 'p');
    const std::string pin260(PIN_MAX_LENGTH + 1, 'p');
    EXPECT_EQ(LoadPki("SOPIN=" + pin259 + "\nUserPIN=" + pin259 + "\nTokenName=t\n"), "ok");
    EXPECT_EQ(LoadPki("SOPIN=" + pin260 + "\nUserPIN=1\nTokenName=t\n"),
              "SOPIN: value longer than its field");
    EXPECT_EQ(LoadPki("SOPIN=1\nUserPIN=" + pin260 + "\nTokenName=t\n"),
              "UserPIN: value longer than its field");
    // TokenName accepts 292 characters and refuses 293; the last line shows the over-long text is
    // still stored.
    EXPECT_EQ(LoadPki("SOPIN=1\nUserPIN=1\nTokenName=" + std::string(292, 'n') + "\n"), "ok");
    EXPECT_EQ(LoadPki("SOPIN=1\nUserPIN=1\nTokenName=" + std::string(293, 'n') + "\n"),
              "TokenName: value longer than its field");
    EXPECT_EQ(settings_.Values().tokenName.size(), 293u);  // stored, but the load failed
}

class IsoFileOptionsTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        SettingsFileTest::SetUp();
        settings_ = ToolSettings(IniPath());
        WriteFile("img/a.iso", "iso");
        WriteFile("img/a.sig", "sig");
    }
    std::string LoadIso(const std::string& lines) {
        return Load("[ISOFile Options]\n" + lines, SettingsSection::IsoFileOptions);
    }
};

TEST_F(IsoFileOptionsTest, RelativeNamesResolveAgainstTheIniDirectory) {
    EXPECT_EQ(LoadIso("ISOName=img/a.iso\nSIGName=img/a.sig\n"), "ok");
    // programDirectory is the ini file's directory, and relative names are appended to it as
    // written.
    EXPECT_EQ(settings_.Values().programDirectory, Dir());
    EXPECT_EQ(settings_.Values().isoPath, Dir() + "img/a.iso");
    EXPECT_EQ(settings_.Values().sigPath, Dir() + "img/a.sig");
}

TEST_F(IsoFileOptionsTest, AbsoluteNamesAreUsedAsTheyAre) {
    // Written as an INI author must write it: a backslash (Windows paths) doubled, since
    // the store decodes \r, \n and \t in values.
    std::string dir = Dir();
    // Each backslash found gets a second one in front of it, and the search resumes two places on,
    // past the pair. If the temporary path has no backslash, the loop does nothing.
    for (size_t at = dir.find('\\'); at != std::string::npos; at = dir.find('\\', at + 2)) {
        dir.insert(at, 1, '\\');
    }
    EXPECT_EQ(LoadIso("ISOName=" + dir + "img/a.iso\nSIGName=" + dir + "img/a.sig\n"), "ok");
    // The stored path is the decoded one, equal to Dir() with single backslashes.
    EXPECT_EQ(settings_.Values().isoPath, Dir() + "img/a.iso");
}

TEST_F(IsoFileOptionsTest, Failures) {
    // A name of PATH_MAX_LENGTH characters is already too long for the path field.
    const std::string longName(PATH_MAX_LENGTH, 'x');
    struct Case {
        std::string lines;
        std::string outcome;
    };
    // Open failures quote the resolved path, and a directory counts as not a regular file.
    std::vector<Case> cases = {
        {"ISOName=img/b.iso\nSIGName=img/a.sig\n",
         "ISOName: file cannot be opened: " + Dir() + "img/b.iso"},
        {"ISOName=img/a.iso\nSIGName=img\n", "SIGName: not a regular file: " + Dir() + "img"},
        {"SIGName=img/a.sig\n", "ISOName: missing key"},
        {"ISOName=img/a.iso\nSIGName=\n", "SIGName: empty value"},
        {"ISOName=" + longName + "\nSIGName=img/a.sig\n", "ISOName: value longer than its field"},
    };
#ifndef _WIN32
    // A FIFO without a writer: opening it to read the ordinary way would wait for ever.
    ASSERT_EQ(mkfifo((Dir() + "img/fifo").c_str(), 0600), 0);
    cases.push_back({"ISOName=img/fifo\nSIGName=img/a.sig\n",
                     "ISOName: not a regular file: " + Dir() + "img/fifo"});
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(LoadIso(c.lines), c.outcome) << c.lines;
    }
}

// Values are not trimmed: a trailing blank is part of the name. (Windows itself drops
// trailing blanks from file names, so there the same name opens the file.)
TEST_F(IsoFileOptionsTest, TrailingBlankIsPartOfTheName) {
#ifdef _WIN32
    EXPECT_EQ(LoadIso("ISOName=img/a.iso \nSIGName=img/a.sig\n"), "ok");
#else
    EXPECT_EQ(LoadIso("ISOName=img/a.iso \nSIGName=img/a.sig\n"),
              "ISOName: file cannot be opened: " + Dir() + "img/a.iso ");
#endif
    // The stored path keeps the trailing blank on both kinds of host.
    EXPECT_EQ(settings_.Values().isoPath, Dir() + "img/a.iso ");
}

TEST_F(IsoFileOptionsTest, EmptyNameFailsWithTheRawNamesStored) {
    EXPECT_EQ(LoadIso("ISOName=img/a.iso\nSIGName=\n"), "SIGName: empty value");
    // The empty-value check fails before names are resolved, so isoPath still holds the name as
    // written rather than Dir() plus it.
    EXPECT_EQ(settings_.Values().isoPath, "img/a.iso");
}

class SettingsFileLevelTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        SettingsFileTest::SetUp();
        settings_ = ToolSettings(IniPath());
    }
};

TEST_F(SettingsFileLevelTest, UnreadableOrEmptyFile) {
    EXPECT_EQ(Outcome(settings_.LoadSettings(SettingsSection::FormatOptions)),
              "-: file cannot be opened: " + IniPath());
    // With no file at all the key is -, and fileUnreadable marks the file itself as the cause.
    EXPECT_TRUE(settings_.LastFailure()->fileUnreadable);

#ifndef _WIN32
    // A FIFO as the settings file is refused without waiting for a writer.
    ASSERT_EQ(mkfifo(IniPath().c_str(), 0600), 0);
    EXPECT_EQ(Outcome(settings_.LoadSettings(SettingsSection::FormatOptions)),
              "-: not a regular file: " + IniPath());
    EXPECT_TRUE(settings_.LastFailure()->fileUnreadable);
    fs::remove(IniPath());
#endif

    WriteIni("");
    for (SettingsSection s : {SettingsSection::FormatOptions, SettingsSection::IsoFileOptions,
                              SettingsSection::PkiParameters}) {
        // An empty file fails the same way for each section, records which section was asked for,
        // and is not counted as unreadable.
        EXPECT_EQ(Outcome(settings_.LoadSettings(s)), "-: file is empty: " + IniPath());
        EXPECT_EQ(settings_.LastFailure()->section, SectionName(s));
        EXPECT_FALSE(settings_.LastFailure()->fileUnreadable);
    }
}

TEST_F(SettingsFileLevelTest, MissingSectionAndBadText) {
    EXPECT_EQ(Load("[Other]\nk=v\n", SettingsSection::PkiParameters), "-: missing section");
    // The store's own error, including its line number, follows the fixed prefix.
    EXPECT_EQ(Load("[Format Options]\nBatchFormat=true\nBatchFormat=false\n",
                   SettingsSection::FormatOptions),
              "-: file is not valid settings text: key \"BatchFormat\" given twice in section "
              "\"Format Options\" on line 3");
    // Four bytes: the UTF-16 big-endian mark, a zero and a bracket. The length is given because of
    // the zero byte.
    EXPECT_EQ(Load(std::string("\xFE\xFF\0[", 4), SettingsSection::FormatOptions),
              "-: file is not valid settings text: UTF-16 big-endian text is not supported");
}

TEST_F(SettingsFileLevelTest, OnlyTheFirst40960BytesAreRead) {
    std::string text =
        "[Format Options]\nBatchFormat=true\nPKIFormat=false\nUpdateISO=false\n"
        "[PKI Parameters]\nSOPIN=1\nUserPIN=2\nTokenName=";
    const std::size_t nameStart = text.size();
    // The tail is 30 characters, so the file is exactly 50000 bytes, and the RSACount line and the
    // ISO header lie past the read limit.
    text += std::string(50000 - nameStart - 30, 'n') + "\nRSACount=7\n[ISOFile Options]\n";
    ASSERT_GT(text.size(), SETTINGS_FILE_MAX_BYTES);
    WriteIni(text);
    EXPECT_EQ(Outcome(settings_.LoadSettings(SettingsSection::PkiParameters)),
              "TokenName: value longer than its field");
    // The file is cut at SETTINGS_FILE_MAX_BYTES, so the name runs from its start to the cut and
    // is stored although too long. The lost RSACount line reads as 0.
    EXPECT_EQ(settings_.Values().tokenName.size(), SETTINGS_FILE_MAX_BYTES - nameStart);
    EXPECT_EQ(settings_.Values().rsaCount, 0);
    // The ISOFile Options header was cut off too, so that section is missing.
    EXPECT_EQ(Outcome(settings_.LoadSettings(SettingsSection::IsoFileOptions)),
              "-: missing section");
}

TEST_F(SettingsFileLevelTest, EveryLoadReadsTheFileAfresh) {
    EXPECT_EQ(Load("[Format Options]\nBatchFormat=true\nPKIFormat=true\nUpdateISO=true\n",
                   SettingsSection::FormatOptions),
              "ok");
    EXPECT_EQ(Load("[Format Options]\nBatchFormat=false\nPKIFormat=true\nUpdateISO=true\n",
                   SettingsSection::FormatOptions),
              "ok");
    // The second load saw the rewritten file instead of reusing the first read.
    EXPECT_FALSE(settings_.Values().autoBatch);
}

// A platform whose program lies where the test says.
class ProgramAt : public kov::testing::FakePlatform {
  public:
    explicit ProgramAt(std::string path) : path_(std::move(path)) {}
    // ToolSettings takes the program path from the platform; an empty path makes LoadSettings fail
    // with "program path unknown".
    std::string ProgramPath() override { return path_; }

  private:
    std::string path_;
};

TEST_F(SettingsFileTest, FileBesideTheProgramIsNamedAfterIt) {
    WriteFile("v1.2/kovformat.ini",
              "[Format Options]\nBatchFormat=true\nPKIFormat=false\nUpdateISO=false\n");
    // Both program names, with and without .exe, lead to kovformat.ini beside them.
    for (const std::string& program : {Dir() + "v1.2/kovformat.exe", Dir() + "v1.2/kovformat"}) {
        ProgramAt platform(program);
        ToolSettings settings(platform);
        EXPECT_TRUE(settings.LoadSettings(SettingsSection::FormatOptions)) << program;
        EXPECT_EQ(settings.IniPath(), Dir() + "v1.2/kovformat.ini");
        EXPECT_EQ(settings.Values().programDirectory, Dir() + "v1.2/");
        EXPECT_TRUE(settings.Values().autoBatch);
    }
    ProgramAt nowhere("");
    ToolSettings settings(nowhere);
    EXPECT_FALSE(settings.LoadSettings(SettingsSection::FormatOptions));
    EXPECT_EQ(settings.LastFailure()->reason, "program path unknown");
    // An unknown program path is reported as unreadable, like a missing file.
    EXPECT_TRUE(settings.LastFailure()->fileUnreadable);
}

TEST(SettingsHelpersTest, IniPathForProgram) {
    // A .exe extension is replaced, a name without an extension gets .ini appended, and a dot in a
    // directory name is ignored. An empty path, or one ending in a slash, has no file name and
    // gives nullopt.
    EXPECT_EQ(IniPathForProgram("/opt/kov/kovctl"), "/opt/kov/kovctl.ini");
    EXPECT_EQ(IniPathForProgram("/opt/kov.d/kovctl"), "/opt/kov.d/kovctl.ini");
    EXPECT_EQ(IniPathForProgram("/opt/kov/kovformat.exe"), "/opt/kov/kovformat.ini");
    EXPECT_EQ(IniPathForProgram("kovctl"), "kovctl.ini");
    EXPECT_EQ(IniPathForProgram(""), std::nullopt);
    EXPECT_EQ(IniPathForProgram("/opt/kov/"), std::nullopt);
}

TEST(SettingsHelpersTest, ParseDecimal) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // Leading whitespace, LF included, is skipped, one sign is taken, and digits are read up to
    // the first non-digit. A blank after the sign or no digits gives 0, and values outside the
    // 32-bit range clamp to INT_MAX or INT_MIN.
    const Case cases[] = {
        {"15", 15},
        {" \t\n+7x", 7},
        {"-1", -1},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {INI_VALUE_MISSING, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace kov::config
