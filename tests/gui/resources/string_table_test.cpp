/*
 * Tests the string and form-text resources in English and Simplified Chinese. Every id in kEnglish
 * must load with its exact English text and with a distinct Chinese text, and both resource files
 * must define the same keys. Unknown ids give kFallback, and each dialog's captioned controls must
 * have text. It also checks how the language is picked (override, then KOVFORMAT_LANG, then the
 * system locale) and ParseStringTable's syntax. TearDown clears the override so that one test's
 * language does not leak into the next.
 */
#include "string_table.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocale>

#include <cstdlib>
#include <map>

#include "dialog_templates.h"

namespace {

// Every id the program shows, with its English text exactly as the program must show it.
const std::map<int, QString> kEnglish = {
    {101, "About Kovra7100Auto Format Tool(&A)..."},
    {103, "Initialization"},
    {104, "Get Information"},
    {105, "Station"},
    {107, "Please insert USBKey and click \"Start\" button to continue"},
    {113, "Please attach USBKey"},
    {114, "Successful, Please remove and insert a new one"},
    {115, "Kovra7100Auto Format Tool"},
    {123, "Initializing, please wait..."},
    {126, "Failed to load configuration file or its content is wrong, please check"},
    {128, "Successful to Initialize and update CDROM, please remove USBKey"},
    {129, "Successful to update CDROM, please remove USBKey"},
    {132, "Failed to get USBKey information, please check"},
    {140, "Skipped: provisioned on %1 at %2 UTC"},
    {141, "Skipped: provisioned on %1 at %2 UTC (local records)"},
    {142, "Initializing again (provisioned: %1, %2 UTC)..."},
    {143, "Initializing again (local records: %1, %2 UTC)..."},
    {144, "Failed to store the provisioning record, the batch has stopped"},
    {145,
     "Failed to open the provisioning records, please check the [Records] section of the "
     "configuration file"},
    {160, "Click \"Start\", then attach USBKeys: each one is initialized once"},
    {161, "Running: attach USBKeys, remove each one when its result is shown"},
    {162, "Stopping: the USBKeys being initialized are finished first"},
    {163, "The USBKeys can no longer be watched, the station has stopped"},
    {164, "Attached"},
    {165, "Settling..."},
    {166, "Waiting for a channel"},
    {167, "Busy, waiting"},
    {168, "Resetting..."},
    {169, "Updating CDROM %1%"},
    {170, "PKI init %1%"},
    {171, "Successful"},
    {172, "Already initialized"},
    {173, "Claimed elsewhere"},
    {174, "Not initialized"},
    {175, "Serial: %1"},
    {176, "Serial: unknown"},
    {177, "The engine cannot run the station (missing, too old, or unable to watch the USBKeys)"},
    {178, "Failed to store the provisioning record, the station has stopped"},
    {1049, "Update ISO failed"},
    {1050, "Format PKI failed"},
    {1051, "Inter error"},
    {1052, "The image file cannot be read"},
};

// What LoadResString returns for an id that neither table holds, in either language.
const QString kFallback = QStringLiteral("未知错误");

class StringTableTest : public ::testing::Test {
  protected:
    void TearDown() override { SetResourceLanguage(std::nullopt); }

    static QHash<QString, QString> Table(const char* file) {
        // Loading one string first registers the resources that the file is opened from next.
        LoadResString(115);  // registers the resources
        QFile f(QStringLiteral(":/kovformat/strings/") + QString::fromLatin1(file));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        auto table = ParseStringTable(f.readAll());
        EXPECT_TRUE(table.has_value()) << file << " does not parse";
        // An empty table on failure lets the later comparison report the difference instead of
        // stopping the test.
        return table.value_or(QHash<QString, QString>{});
    }
};

TEST_F(StringTableTest, EnglishSetHoldsEveryQuotedTextExactly) {
    SetResourceLanguage(ResourceLanguage::English);
    for (const auto& [id, text] : kEnglish) {
        EXPECT_EQ(LoadResString(id), text) << id;
    }
}

TEST_F(StringTableTest, ChineseSetTranslatesEveryId) {
    SetResourceLanguage(ResourceLanguage::SimplifiedChinese);
    for (const auto& [id, english] : kEnglish) {
        const QString chinese = LoadResString(id);
        // An id missing from the Chinese table would read as the fallback, and one left in English
        // would equal the English text.
        EXPECT_NE(chinese, kFallback) << id;
        EXPECT_NE(chinese, english) << id << " is not translated";
        // Written in Chinese: at least one CJK ideograph.
        EXPECT_TRUE(std::any_of(chinese.begin(), chinese.end(), [](QChar c) {
            // U+4E00 to U+9FFF is the CJK Unified Ideographs block.
            return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF;
        })) << id;
    }
    // Checks one full text exactly, punctuation included.
    EXPECT_EQ(LoadResString(107), QStringLiteral("请插入 USBKey，然后点击“开始”按钮继续"));
}

TEST_F(StringTableTest, BothSetsHaveTheSameKeys) {
    const auto english = Table("en.txt");
    const auto chinese = Table("zh_CN.txt");
    EXPECT_EQ(QSet<QString>(english.keyBegin(), english.keyEnd()),
              QSet<QString>(chinese.keyBegin(), chinese.keyEnd()));
}

TEST_F(StringTableTest, MissingIdReadsAsFallbackInBothLanguages) {
    for (ResourceLanguage language :
         {ResourceLanguage::English, ResourceLanguage::SimplifiedChinese}) {
        SetResourceLanguage(language);
        // Both an unused id and a negative id fall back.
        EXPECT_EQ(LoadResString(9999), kFallback);
        EXPECT_EQ(LoadResString(-1), kFallback);
    }
}

TEST_F(StringTableTest, EveryCaptionedFormControlHasTextInBothLanguages) {
    for (ResourceLanguage language :
         {ResourceLanguage::English, ResourceLanguage::SimplifiedChinese}) {
        SetResourceLanguage(language);
        for (int id : {IDD_ABOUTBOX, IDD_MAIN, IDD_INITIALIZATION, IDD_INFO, IDD_STATION}) {
            const DialogTemplate* tmpl = FindDialogTemplate(id);
            ASSERT_NE(tmpl, nullptr);
            for (const ControlTemplate& c : tmpl->controls) {
                // Only these kinds carry a caption, and every other kind must have no text, so
                // both a missing entry and a stray entry fail.
                const bool captioned =
                    c.kind == ControlKind::Static || c.kind == ControlKind::GroupBox ||
                    c.kind == ControlKind::CheckBox || c.kind == ControlKind::PushButton ||
                    c.kind == ControlKind::DefPushButton;
                // Controls without a numeric id are looked up by their name.
                const QString name =
                    c.id >= 0 ? QString::number(c.id) : QString::fromLatin1(c.name);
                EXPECT_EQ(!LoadFormString(id, name).isEmpty(), captioned)
                    << id << "." << name.toStdString();
            }
        }
        // The dialog's own title is stored under the key caption.
        EXPECT_FALSE(LoadFormString(IDD_ABOUTBOX, QStringLiteral("caption")).isEmpty());
    }
}

TEST_F(StringTableTest, LanguageFollowsLocale) {
    struct Case {
        const char* locale;
        ResourceLanguage expected;
    };
    // Only mainland and Singapore Chinese locales pick Chinese; Taiwan, Hong Kong and other
    // languages fall back to English.
    for (const Case& c :
         {Case{"zh_CN", ResourceLanguage::SimplifiedChinese},
          Case{"zh_SG", ResourceLanguage::SimplifiedChinese},
          Case{"zh_TW", ResourceLanguage::English}, Case{"zh_HK", ResourceLanguage::English},
          Case{"en_US", ResourceLanguage::English}, Case{"de_DE", ResourceLanguage::English}}) {
        EXPECT_EQ(LanguageForLocale(QLocale(QString::fromLatin1(c.locale))), c.expected)
            << c.locale;
    }
}

TEST_F(StringTableTest, OverrideBeatsEnvironmentWhichBeatsSystem) {
    // With the environment variable set and no override, the language follows the variable.
    ASSERT_EQ(setenv("KOVFORMAT_LANG", "zh_CN", 1), 0);
    EXPECT_EQ(CurrentResourceLanguage(), ResourceLanguage::SimplifiedChinese);
    SetResourceLanguage(ResourceLanguage::English);
    EXPECT_EQ(CurrentResourceLanguage(), ResourceLanguage::English);
    EXPECT_EQ(LoadResString(103), QStringLiteral("Initialization"));
    // Clearing the override returns to the variable's choice, so id 103 reads in Chinese again.
    SetResourceLanguage(std::nullopt);
    EXPECT_EQ(LoadResString(103), QStringLiteral("初始化"));
    ASSERT_EQ(unsetenv("KOVFORMAT_LANG"), 0);
}

TEST(ParseStringTableTest, EscapesCommentsAndMalformedInput) {
    const auto table =
        ParseStringTable("# comment\r\n\n7 = a\\nb\\tc \\\\ d = e\r\n136.note = x\n");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size(), 2);
    EXPECT_EQ(table->value("7"), QStringLiteral("a\nb\tc \\ d = e"));
    EXPECT_EQ(table->value("136.note"), QStringLiteral("x"));

    // Any malformed line makes the whole table nullopt rather than being skipped.
    EXPECT_FALSE(ParseStringTable("7 = a\n7 = b\n").has_value());  // duplicate key
    EXPECT_FALSE(ParseStringTable("no separator here\n").has_value());
    EXPECT_FALSE(ParseStringTable(" = no key\n").has_value());
}

}  // namespace
