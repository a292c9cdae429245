// Byte-order marks and code-page conversion of the INI store. The store converts to the
// character set of the process locale, so each test selects the locale it needs.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "code_page.h"
#include "ini_file.h"

namespace kov::config {
namespace {

class LocaleTest : public testing::Test {
  protected:
    void SetUp() override { saved_ = std::setlocale(LC_CTYPE, nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }
    // The POSIX build converts to the process locale's character set. On Windows the ANSI
    // code page belongs to the system and no process can choose it: the tests that need
    // a particular character set are skipped there.
    bool UseLocale(const char* name) {
#ifdef _WIN32
        (void)name;
        return false;
#else
        return std::setlocale(LC_CTYPE, name) != nullptr;
#endif
    }

    static std::string Utf16Le(const std::u16string& text) {
        std::string bytes = "\xFF\xFE";
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    }

    static std::string ValueOf(const std::string& image, const std::string& key) {
        CIniFile ini;
        if (!ini.LoadFromBuffer(image.data(), image.size())) {
            return "<load failed: " + ini.LastError().reason + ">";
        }
        const CIniSection* s = ini.GetSection("s");
        return s == nullptr ? "<no section>" : s->GetValue(key);
    }

  private:
    std::string saved_;
};

TEST_F(LocaleTest, MarkedFilesLoadLikeTheAnsiFile) {
    UseLocale("C");  // ASCII text: any character set will do
    const std::string ansi = "[s]\r\nk= a\\tb\r\nn=1\r\n";
    const std::string utf8 = "\xEF\xBB\xBF" + ansi;
    const std::string utf16 = Utf16Le(u"[s]\r\nk= a\\tb\r\nn=1\r\n");
    for (const std::string* image : {&ansi, &utf8, &utf16}) {
        EXPECT_EQ(ValueOf(*image, "k"), " a\tb");
        EXPECT_EQ(ValueOf(*image, "n"), "1");
    }
}

TEST_F(LocaleTest, Utf16TextEndsAtZeroUnitOrOddByte) {
    UseLocale("C");  // ASCII text: any character set will do
    std::string image = Utf16Le(u"[s]\nk=v");
    image += '\x41';  // a lone last byte is not a unit
    EXPECT_EQ(ValueOf(image, "k"), "v");
    std::string zero = Utf16Le(u"[s]\nk=v");
    zero += std::string("\0\0x\0", 4);
    EXPECT_EQ(ValueOf(zero, "k"), "v");
}

// Whatever the ANSI character set is (on Windows the system's, for example code page 1252
// under Wine), a non-ASCII text marked UTF-8 or UTF-16LE loads to the bytes of the same
// text written in that character set.
TEST_F(LocaleTest, MarkedNonAsciiFilesLoadLikeTheAnsiFile) {
    UseLocale("C.UTF-8");
    const std::string ansiText = WideToAnsi(u"T\u00f6k");
    if (ansiText.find('?') != std::string::npos) {
        GTEST_SKIP() << "the ANSI character set has no o-umlaut here";
    }
    const std::string ansi = "[s]\r\nk=" + ansiText + "\r\n";
    EXPECT_EQ(ValueOf(ansi, "k"), ansiText);
    EXPECT_EQ(ValueOf("\xEF\xBB\xBF[s]\r\nk=T\xC3\xB6k\r\n", "k"), ansiText);
    EXPECT_EQ(ValueOf(Utf16Le(u"[s]\r\nk=T\u00f6k\r\n"), "k"), ansiText);
}

TEST_F(LocaleTest, ConvertsToTheLocaleCharacterSet) {
    if (!UseLocale("C.UTF-8")) {
        GTEST_SKIP() << "C.UTF-8 locale not available";
    }
    EXPECT_EQ(ValueOf(Utf16Le(u"[s]\nk=T\u00f6k\u4e2d"), "k"), "T\xC3\xB6k\xE4\xB8\xAD");
    EXPECT_EQ(ValueOf("\xEF\xBB\xBF[s]\nk=T\xC3\xB6k", "k"), "T\xC3\xB6k");
    // A byte that is not UTF-8 becomes U+FFFD, as the Windows conversion does.
    EXPECT_EQ(ValueOf("\xEF\xBB\xBF[s]\nk=a\xFF"
                      "b",
                      "k"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(LocaleTest, UnrepresentableCharactersBecomeQuestionMarks) {
    if (!UseLocale("C")) {  // ASCII
        GTEST_SKIP() << "the character set cannot be chosen here";
    }
    EXPECT_EQ(ValueOf("\xEF\xBB\xBF[s]\nk=T\xC3\xB6k", "k"), "T?k");
    EXPECT_EQ(ValueOf(Utf16Le(u"[s]\nk=\U0001F600!"), "k"), "?!");  // a pair is one character
}

TEST_F(LocaleTest, RefusedTextsLeaveTheStoreAlone) {
    UseLocale("C");
    CIniFile ini;
    const std::string good = "[s]\nk=v\n";
    ASSERT_TRUE(ini.LoadFromBuffer(good.data(), good.size()));
    const std::string refused[] = {
        std::string("\xFE\xFF\0[\0s\0]", 8),  // UTF-16BE
        "",                                   // empty
        "\xEF\xBB\xBF",                       // a mark and nothing else
        "\xFF\xFE",
        std::string("\0[s]", 4),  // empty before its terminator
    };
    for (const std::string& image : refused) {
        EXPECT_FALSE(ini.LoadFromBuffer(image.data(), image.size()));
        EXPECT_FALSE(ini.LastError().reason.empty());
        ASSERT_NE(ini.GetSection("s"), nullptr);
        EXPECT_EQ(ini.GetSection("s")->GetValue("k"), "v");
    }
    const std::string be("\xFE\xFF\0[", 4);
    ini.LoadFromBuffer(be.data(), be.size());
    EXPECT_EQ(ini.LastError().reason, "UTF-16 big-endian text is not supported");
}

TEST_F(LocaleTest, ConvertCodePageEdges) {
    UseLocale("C");                                        // ASCII text: any character set will do
    EXPECT_EQ(ConvertCodePage("a\xFFz", 7, 7), "a\xFFz");  // same code page: unchanged
    EXPECT_EQ(ConvertCodePage("abc", 4000000000u, CODE_PAGE_ANSI), "");  // unknown
    EXPECT_EQ(ConvertCodePage("", CODE_PAGE_UTF8, CODE_PAGE_ANSI), "");
    // Longer than the conversion's scratch area, to cover size queries in several rounds.
    const std::string big(5000, 'x');
    EXPECT_EQ(ConvertCodePage(big, CODE_PAGE_UTF8, CODE_PAGE_ANSI), big);
    EXPECT_EQ(WideToAnsi(u"ok"), "ok");
    EXPECT_EQ(WideToAnsi(u""), "");
}

}  // namespace
}  // namespace kov::config
