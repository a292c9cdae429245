#include "text_escape.h"

#include <gtest/gtest.h>

namespace kov::cli {
namespace {

TEST(EscapeBytesTest, KeepsUtf8AndEscapesEverythingElse) {
    struct Case {
        std::string bytes;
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
        EXPECT_EQ(EscapeBytes(c.bytes, c.controls), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace kov::cli
