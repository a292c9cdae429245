/*
 * Table-driven cases feed INI text to CIniFile::LoadFromBuffer and check four things: whether
 * loading succeeds, that LastError's reason is empty exactly on success, which section and key
 * pairs read as given or as missing, and which section names must not exist. Separate tests pin
 * down several behaviours: the error's line number and message, that ParseText and Clear drop
 * earlier content, that reading stops at the given size or at the first zero byte, and that a long
 * run of backslashes collapses quickly. ReplaceAll, TrimChars, ClassifyLine and DetectTextEncoding
 * are then checked directly with small tables.
 */
#include "ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kov::config {
namespace {

// A value expected in a loaded store; nullopt: the key must read as missing.
struct Expect {
    std::string section;
    std::string key;
    // LoadsAsExpected maps nullopt to INI_VALUE_MISSING before comparing with GetValue, so an
    // absent key is recognised only by GetValue returning that marker.
    std::optional<std::string> value;
};

// One parameterised case. name becomes the gtest test name and loads is the expected result of
// LoadFromBuffer. expects are checked even when loading fails, so a failing case also lists what
// was kept before the bad line; DuplicateKeyFails, for example, still reads a as 1.
struct IniCase {
    const char* name;
    std::string text;
    bool loads;
    std::vector<Expect> expects;
    std::vector<std::string> absentSections;
};

// gtest finds this overload by argument lookup and uses it when printing a parameter, so a failure
// names the case instead of dumping its text and vectors.
void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

const IniCase kCases[] = {
    {"SectionNamesKeptExactly",
     "[PKI Parameters]\r\na=1\r\n[ PKI Parameters ]\r\nb=2\r\n",
     true,
     {{"PKI Parameters", "a", "1"},
      {"PKI Parameters", "b", std::nullopt},
      {" PKI Parameters ", "b", "2"}},
     {"pki parameters"}},
    {"TextAfterLastBracketDropped",
     "[abc] ; note\na=1\n",
     true,
     {{"abc", "a", "1"}},
     {"abc] ; note"}},
    {"NameUpToLastBracket", "[a]b]\nk=v\n", true, {{"a]b", "k", "v"}}, {"a"}},
    {"BlanksBeforeHeader", " \t[s]\nk=v\n", true, {{"s", "k", "v"}}, {}},
    {"KeysCaseSensitive",
     "[s]\nSOPIN=1\nsopin=2\n",
     true,
     {{"s", "SOPIN", "1"}, {"s", "sopin", "2"}},
     {}},
    {"KeyTrimmedValueNot",
     "[s]\n  RSACount = 5\n\t k \r=\tv \n",
     true,
     {{"s", "RSACount", " 5"}, {"s", "k", "\tv "}},
     {}},
    {"NoCommentAfterValue",
     "[s]\nName=a;b\nOther=x # y\n",
     true,
     {{"s", "Name", "a;b"}, {"s", "Other", "x # y"}},
     {}},
    {"CommentsAndJunkIgnored",
     "[s]\n;k=v\n  #k2=v\njunk\n   \nk3=a=b\n",
     true,
     {{"s", "k", std::nullopt}, {"s", "k2", std::nullopt}, {"s", "k3", "a=b"}},
     {}},
    {"EmptyKey", "[s]\n=x\n", true, {{"s", "", "x"}}, {}},
    {"SingleBackslashEscapes",
     "[s]\nv=C:\\new\\tmp.iso\nr=a\\rb\n",
     true,
     {{"s", "v", "C:\new\tmp.iso"}, {"s", "r", "a\rb"}},
     {}},
    {"DoubledBackslashesProtect",
     "[s]\nv=C:\\\\new\\\\tmp.iso\nr=\\\\r\n",
     true,
     {{"s", "v", "C:\\new\\tmp.iso"}, {"s", "r", "\\r"}},
     {}},
    {"FourBackslashesBecomeOne",
     "[s]\nv=\\\\\\\\\nw=a\\\\\\b\n",
     true,
     {{"s", "v", "\\"}, {"s", "w", "a\\b"}},
     {}},
    {"PlaceholderByteReadsAsBackslashR", "[s]\nv=x\x01y\n", true, {{"s", "v", "x\\ry"}}, {}},
    {"CrLfSplitsFirst",
     "[s]\r\na=1\nb=2\r\n",
     true,
     {{"s", "a", "1\nb=2"}, {"s", "b", std::nullopt}},
     {}},
    {"LfOnlyAndNoFinalLineEnd", "[s]\na=1\nb=2", true, {{"s", "a", "1"}, {"s", "b", "2"}}, {}},
    {"SingleLineWithoutEnd", "x", true, {}, {"x"}},
    {"RepeatedSectionContinues",
     "[s]\na=1\n[t]\nc=3\n[s]\nb=2\n",
     true,
     {{"s", "a", "1"}, {"s", "b", "2"}, {"t", "c", "3"}, {"t", "a", std::nullopt}},
     {}},
    {"SentinelIsJustAValue",
     "[s]\nk=DEFAULT_F94174A7C1D94A0E9D57739193CF18CC\n",
     true,
     {{"s", "k", std::nullopt}},
     {}},
    {"EmptySectionNameFails", "[s]\na=1\n[]\nb=2\n", false, {{"s", "a", "1"}}, {""}},
    {"HeaderWithoutCloseFails", "[s]\na=1\n[abc\n", false, {{"s", "a", "1"}}, {"abc"}},
    {"KeyBeforeSectionFails", "a=1\n[s]\n", false, {}, {"s"}},
    {"DuplicateKeyFails", "[s]\na=1\na=2\n", false, {{"s", "a", "1"}}, {}},
    {"DuplicateKeyAcrossRepeatedHeaderFails",
     "[s]\na=1\n[t]\n[s]\na=2\nz=9\n",
     false,
     {{"s", "a", "1"}, {"s", "z", std::nullopt}},
     {}},
};

class IniTextTest : public testing::TestWithParam<IniCase> {};

TEST_P(IniTextTest, LoadsAsExpected) {
    const IniCase& c = GetParam();
    CIniFile ini;
    // The text is passed as a pointer and a byte count, so cases may hold CR and control bytes
    // unchanged.
    EXPECT_EQ(ini.LoadFromBuffer(c.text.data(), c.text.size()), c.loads);
    // A reason is recorded exactly when loading fails; streaming it shows the parser's message if
    // this expectation breaks.
    EXPECT_EQ(ini.LastError().reason.empty(), c.loads) << ini.LastError().reason;
    for (const Expect& e : c.expects) {
        const CIniSection* section = ini.GetSection(e.section);
        ASSERT_NE(section, nullptr) << "section [" << e.section << "]";
        EXPECT_EQ(section->GetValue(e.key), e.value.value_or(INI_VALUE_MISSING))
            << "[" << e.section << "] " << e.key;
    }
    for (const std::string& name : c.absentSections) {
        EXPECT_EQ(ini.GetSection(name), nullptr) << "section [" << name << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, IniTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<IniCase>& info) {
                             // gtest needs each generated name to be unique and made only of
                             // letters, digits and underscores, which every case name here is.
                             return std::string(info.param.name);
                         });

TEST(IniFileTest, FailureSaysWhichLineAndWhy) {
    CIniFile ini;
    const std::string text = "[s]\r\na=1\r\n\r\na=2\r\n";
    ASSERT_FALSE(ini.LoadFromBuffer(text.data(), text.size()));
    EXPECT_EQ(ini.LastError().line, 4u);
    EXPECT_EQ(ini.LastError().reason, "key \"a\" given twice in section \"s\" on line 4");
}

TEST(IniFileTest, ParseTextReplacesEarlierContent) {
    CIniFile ini;
    ASSERT_TRUE(ini.ParseText("[old]\nk=v\n"));
    // The second parse replaces the [old] section instead of merging with it.
    ASSERT_TRUE(ini.ParseText("[new]\nk=v\n"));
    EXPECT_EQ(ini.GetSection("old"), nullptr);
    EXPECT_NE(ini.GetSection("new"), nullptr);
    ini.Clear();
    EXPECT_EQ(ini.GetSection("new"), nullptr);
}

TEST(IniFileTest, ReadsNothingBeyondSize) {
    // No terminator after the counted bytes: the rest of the buffer must not be read.
    const std::string buffer = "[s]\nk=vGARBAGE";
    CIniFile ini;
    // Seven bytes cover [s], the LF and k=v exactly, so the value must end at v.
    ASSERT_TRUE(ini.LoadFromBuffer(buffer.data(), 7));
    EXPECT_EQ(ini.GetSection("s")->GetValue("k"), "v");
}

TEST(IniFileTest, TextEndsAtFirstZeroByte) {
    // The length is given because the literal holds a zero byte. 16 counts every byte through the
    // final LF, yet parsing ends at the zero, so [t] never exists.
    const std::string buffer("[s]\nk=v\0[t]\nx=y\n", 16);
    CIniFile ini;
    ASSERT_TRUE(ini.LoadFromBuffer(buffer.data(), buffer.size()));
    EXPECT_EQ(ini.GetSection("s")->GetValue("k"), "v");
    EXPECT_EQ(ini.GetSection("t"), nullptr);
}

TEST(IniFileTest, LongRunOfBackslashesBecomesOne) {
    // 40000 replacements: quick only because the search does not restart from the start.
    const std::string text = "[s]\nk=" + std::string(40000, '\\') + "x\n";
    CIniFile ini;
    ASSERT_TRUE(ini.ParseText(text));
    // Repeated pair replacement leaves a single backslash from any run of two or more, as
    // ReplaceAll's five-backslash case below shows.
    EXPECT_EQ(ini.GetSection("s")->GetValue("k"), "\\x");
}

TEST(IniPartsTest, ReplaceAllSearchesAgainFromTheStart) {
    struct Case {
        std::string text, pattern, replacement, expected;
    };
    // Traced: aab with ab replaced by b gives ab, which matches again and gives b. An empty
    // replacement deletes the pattern, and a pattern that is absent or longer than the text leaves
    // the text as it is.
    const Case cases[] = {
        {"aab", "ab", "b", "b"},  // the replacement forms a new match before it
        {"\\\\\\\\\\", "\\\\", "\\", "\\"},
        {"abcabc", "b", "", "acac"},
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"a", "aa", "b", "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected) << c.text;
    }
}

TEST(IniPartsTest, TrimChars) {
    EXPECT_EQ(TrimChars(" \ta b \r", TRIM_LEFT), "a b \r");
    EXPECT_EQ(TrimChars(" \ta b \r", TRIM_RIGHT), " \ta b");
    EXPECT_EQ(TrimChars(" \ta b \r", TRIM_LEFT | TRIM_RIGHT), "a b");
    EXPECT_EQ(TrimChars(" \t\r ", TRIM_LEFT | TRIM_RIGHT), " \t\r ");  // only blanks: unchanged
    EXPECT_EQ(TrimChars("\na\n", TRIM_LEFT | TRIM_RIGHT), "\na\n");    // LF is not trimmed
}

TEST(IniPartsTest, ClassifyLine) {
    EXPECT_EQ(ClassifyLine("  ; x=y").kind, IniLineKind::Comment);
    EXPECT_EQ(ClassifyLine("#x").kind, IniLineKind::Comment);
    EXPECT_EQ(ClassifyLine("abc").kind, IniLineKind::NoEquals);
    EXPECT_EQ(ClassifyLine(" \t ").kind, IniLineKind::NoEquals);
    const IniLine open = ClassifyLine("[abc");
    EXPECT_EQ(open.kind, IniLineKind::Section);
    EXPECT_FALSE(open.closed);
    // The name runs from after [ to the last ] and keeps its blanks; text after the bracket is
    // dropped.
    const IniLine header = ClassifyLine("[ a\\n ]x");
    EXPECT_TRUE(header.closed);
    EXPECT_EQ(header.name, " a\\n ");  // section names are never decoded
    // The key is trimmed but not decoded, while the value is decoded but not trimmed, so the value
    // keeps its leading blank.
    const IniLine pair = ClassifyLine(" k\\n = v\\n");
    EXPECT_EQ(pair.kind, IniLineKind::KeyValue);
    EXPECT_EQ(pair.name, "k\\n");  // nor are keys
    EXPECT_EQ(pair.value, " v\n");
}

TEST(IniPartsTest, DetectTextEncodingLooksAtTheMarkOnly) {
    struct Case {
        std::string bytes;
        TextEncoding expected;
    };
    // Only a complete byte-order mark changes the result. A lone 0xFF, or two of the three UTF-8
    // mark bytes, still gives Ansi, and so does empty input.
    const Case cases[] = {
        {"", TextEncoding::Ansi},
        {"\xFF", TextEncoding::Ansi},
        {"\xFF\xFE", TextEncoding::Utf16LE},
        {"\xFE\xFF[", TextEncoding::Utf16BE},
        {"\xEF\xBB", TextEncoding::Ansi},
        {"\xEF\xBB\xBF", TextEncoding::Utf8},
        {"[s]", TextEncoding::Ansi},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DetectTextEncoding(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
    }
}

}  // namespace
}  // namespace kov::config
