/*
 * Drives two text helpers through tables of input and expected output. EscapeBytes keeps each
 * well-formed UTF-8 sequence and writes every other byte as a \xHH escape, turning control bytes
 * into escapes only when its flag is set. CsvField quotes a value only when it holds a comma,
 * quote or line break, and puts an apostrophe before a value whose first character could start a
 * formula.
 */
#include "text_escape.h"

#include <gtest/gtest.h>

namespace kov::cli {
namespace {

TEST(EscapeBytesTest, KeepsUtf8AndEscapesEverythingElse) {
    struct Case {
        std::string bytes;
        // When true, CR, LF, tab and DEL also become \xHH escapes; when false they pass through,
        // as the two last cases show.
        bool controls;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", false, "plain"},
        {"T\xC3\xB6k \xE4\xB8\xAD \xF0\x9F\x98\x80", false,
         "T\xC3\xB6k \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a\\xFFb"},
        {"\xC3", false, "\\xC3"},                             // cut sequence
        {"\xC0\xAF", false, "\\xC0\\xAF"},                    // overlong
        {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},           // surrogate
        {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"a\r\n\tb", false, "a\r\n\tb"},
        {"a\r\n\tb\x7F", true, "a\\x0D\\x0A\\x09b\\x7F"},
    };
    for (const Case& c : cases) {
        // The expected text is streamed so that a failing row can be told apart from the others.
        EXPECT_EQ(EscapeBytes(c.bytes, c.controls), c.expected) << c.expected;
    }
}

TEST(CsvFieldTest, QuotesWhatRfc4180NeedsAndDisarmsFormulas) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"desk-7", "desk-7"},
        {"", ""},
        {"pki,cdrom", "\"pki,cdrom\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\rcmd", "\"'\rcmd\""},
        {"a=b", "a=b"},  // only the first character makes a formula
        {"2026-12-13T04:35:12.345Z", "2026-12-13T04:35:12.345Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvField(c.value), c.expected) << c.value;
    }
}

}  // namespace
}  // namespace kov::cli
