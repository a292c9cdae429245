// The Windows path rules, built from the Windows source file on every host.
#include <gtest/gtest.h>

#include "path_rules.h"

namespace kov::config {
namespace {

TEST(PathRulesWindowsTest, ResolvesAgainstTheDirectoryExceptAtADriveRoot) {
    struct Case {
        const char* directory;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Tools\\", "img\\a.iso", "C:\\Tools\\img\\a.iso"},
        {"C:\\", "img\\a.iso", "img\\a.iso"},  // at a drive root the name is used unchanged
        {"C:\\Tools\\", "D:\\img\\a.iso", "D:\\img\\a.iso"},
        {"C:\\Tools\\", "d:a.iso", "d:a.iso"},
        {"C:\\Tools\\", "\\\\server\\share\\a.iso", "\\\\server\\share\\a.iso"},
        {"C:\\Tools\\", "\\img\\a.iso", "\\img\\a.iso"},
        {"C:\\Tools\\", "/img/a.iso", "/img/a.iso"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveSettingsPath(c.directory, c.name), c.expected) << c.directory << c.name;
    }
    EXPECT_TRUE(IsPathSeparator('\\'));
    EXPECT_TRUE(IsPathSeparator('/'));
}

}  // namespace
}  // namespace kov::config
