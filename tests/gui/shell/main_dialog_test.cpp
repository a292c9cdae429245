/*
 * Checks the main window. It opens on the initialization page of a three-item navigation bar, at a
 * fixed size with all pages in one area measured in dialog units. Pages switch by index or by a
 * click on the bar, and the information page empties its fields on a real page switch but not when
 * the window is minimised. The tests also cover Enter and Escape, the About box opened by window
 * commands 16 to 31, every form control at its template place, and the Chinese texts. The fixture
 * builds a dialog on a fast-clock platform and points the batch page at a settings file that does
 * not exist.
 */
#include "main_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include "about_dialog.h"
#include "dialog_templates.h"
#include "dialog_units.h"
#include "form_builder.h"
#include "kov_version.h"
#include "shell/fast_clock_platform.h"
#include "string_table.h"

namespace {

using Frame = CXTOutlookBar::Frame;

class MainDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetResourceLanguage(ResourceLanguage::English);
        // A fast clock: closing the window pauses a second before releasing the engine.
        dialog.emplace(nullptr, platform);
        // No settings: the batch page reports message 126 (answered by the test
        // program) and leaves its buttons where the form puts them.
        dialog->InitializationPage().SetSettingsFile("/nonexistent/kovformat.ini");
        // Waiting for the window to be exposed means the visibility and geometry checks read a
        // window that is really on screen.
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&*dialog));
    }
    void TearDown() override {
        // The dialog is destroyed while English is still the language, before the language is
        // cleared.
        dialog.reset();
        SetResourceLanguage(std::nullopt);
    }

    bool InitVisible() { return dialog->InitializationPage().isVisible(); }
    bool InfoVisible() { return dialog->InfoPage().isVisible(); }
    bool StationVisible() { return dialog->StationPage().isVisible(); }

    kov::testing::FastClockPlatform platform{1000};
    // Kept optional so SetUp can build the window after choosing the language and TearDown can
    // destroy it before clearing the language.
    std::optional<CMainDialog> dialog;
};

TEST_F(MainDialogTest, StartsOnTheInitializationPage) {
    EXPECT_TRUE(InitVisible());
    EXPECT_FALSE(InfoVisible());
    EXPECT_EQ(dialog->Bar().CurrentItem(), 0);
    EXPECT_FALSE(StationVisible());
    EXPECT_EQ(dialog->Bar().Count(), 3);
    EXPECT_EQ(dialog->Bar().FindItem(0)->caption, QStringLiteral("Initialization"));
    EXPECT_EQ(dialog->Bar().FindItem(1)->caption, QStringLiteral("Get Information"));
    EXPECT_EQ(dialog->Bar().FindItem(2)->caption, QStringLiteral("Station"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Kovra7100Auto Format Tool"));
    EXPECT_EQ(dialog->InitializationPage().windowTitle(), dialog->windowTitle());

    // The units come from the dialog font: the window is 393 by 295 units, and all three pages
    // share the area at 87,7 that is 299 by 281 units.
    const DialogUnits units(DialogFont());
    EXPECT_EQ(dialog->size(), units.ToPixels(QSize(393, 295)));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());  // fixed size
    const QRect pageArea = units.ToPixels(87, 7, 299, 281);
    EXPECT_EQ(dialog->InitializationPage().geometry(), pageArea);
    EXPECT_EQ(dialog->InfoPage().geometry(), pageArea);
    EXPECT_EQ(dialog->StationPage().geometry(), pageArea);
    // The bar fills its frame's inside.
    QWidget* frame = FindControl(&*dialog, CMainDialog::IDC_BAR_FRAME);
    // Only the width is compared: the bar's height follows its items, not its frame.
    EXPECT_EQ(dialog->Bar().width(), frame->contentsRect().width());
    EXPECT_EQ(dialog->Pager().ButtonSize(), 5);
}

TEST_F(MainDialogTest, SwitchPage) {
    struct Case {
        int index;
        bool init;
        bool info;
        bool station;
    };
    // One after another from page 0; an index without a page changes no page.
    for (const Case& c :
         {Case{1, false, true, false}, Case{1, false, true, false}, Case{-1, false, true, false},
          Case{2, false, false, true}, Case{0, true, false, false}, Case{0, true, false, false},
          Case{3, true, false, false}}) {
        // Each case starts from the state the one before left. Indexes -1 and 3 leave the visible
        // page unchanged, yet CurrentItem reports the index as given.
        dialog->SwitchPage(c.index);
        EXPECT_EQ(InitVisible(), c.init) << c.index;
        EXPECT_EQ(InfoVisible(), c.info) << c.index;
        EXPECT_EQ(StationVisible(), c.station) << c.index;
        EXPECT_EQ(dialog->Bar().CurrentItem(), c.index);
    }
    // After index 3 no item shows the current page's frame.
    EXPECT_EQ(dialog->Bar().FrameOf(0), Frame::None);
    EXPECT_EQ(dialog->Bar().FrameOf(1), Frame::None);
    EXPECT_EQ(dialog->Bar().FrameOf(2), Frame::None);
}

TEST_F(MainDialogTest, ClickingTheBarSwitchesPages) {
    CXTOutlookBar& bar = dialog->Bar();
    const QPoint pos = bar.ItemRect(1).center();
    // Both press and release are sent because the bar reports a selection only on release.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(pos), bar.mapToGlobal(QPointF(pos)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&bar, &event);
    }
    EXPECT_TRUE(InfoVisible());
    EXPECT_FALSE(InitVisible());
    EXPECT_EQ(bar.CurrentItem(), 1);
}

TEST_F(MainDialogTest, InfoPageFieldsAreEmptiedWhenShownOrHidden) {
    dialog->SwitchPage(1);
    CInfoPage& page = dialog->InfoPage();
    // Every field listed in kFieldIds gets a text, so the check below covers all of them.
    for (std::size_t i = 0; i < CInfoPage::kFieldIds.size(); ++i) {
        page.Field(static_cast<int>(i)).setText(QStringLiteral("value"));
    }
    // Switching back to page 0 hides the information page, and that switch empties every field.
    dialog->SwitchPage(0);
    for (std::size_t i = 0; i < CInfoPage::kFieldIds.size(); ++i) {
        EXPECT_TRUE(page.Field(static_cast<int>(i)).text().isEmpty()) << i;
    }
}

TEST_F(MainDialogTest, InfoPageFieldsSurviveMinimisingTheWindow) {
    dialog->SwitchPage(1);
    CInfoPage& page = dialog->InfoPage();
    for (std::size_t i = 0; i < CInfoPage::kFieldIds.size(); ++i) {
        page.Field(static_cast<int>(i)).setText(QStringLiteral("value"));
    }
    // The window system hides and shows the pages (spontaneous events): not a page switch.
    dialog->showMinimized();
    QApplication::processEvents();
    dialog->showNormal();
    QApplication::processEvents();
    // All fields keep their text after the window comes back.
    for (std::size_t i = 0; i < CInfoPage::kFieldIds.size(); ++i) {
        EXPECT_EQ(page.Field(static_cast<int>(i)).text(), QStringLiteral("value")) << i;
    }
}

TEST_F(MainDialogTest, EnterDoesNothingAndEscapeCloses) {
    // Return on the bar and Enter on Start both leave the dialog open, so no default button
    // accepts the window.
    QTest::keyClick(&dialog->Bar(), Qt::Key_Return);
    QTest::keyClick(&dialog->InitializationPage().StartButton(), Qt::Key_Enter);
    EXPECT_TRUE(dialog->isVisible());

    dialog->SwitchPage(1);
    QTest::keyClick(&dialog->InfoPage().Field(0), Qt::Key_Escape);
    QTest::keyClick(&dialog->InfoPage().Field(0), Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());  // the information page's own actions are empty

    // Escape from the bar rejects the dialog and hides it.
    QTest::keyClick(&dialog->Bar(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(MainDialogTest, AboutOpensForWindowCommands16To31Only) {
    ASSERT_NE(dialog->AboutAction(), nullptr);
    EXPECT_EQ(dialog->AboutAction()->text(), LoadResString(101));
    EXPECT_TRUE(dialog->actions().contains(dialog->AboutAction()));
    EXPECT_EQ(dialog->contextMenuPolicy(), Qt::ActionsContextMenu);

    // 16, 17 and 31 lie inside 16 to 31 and must open About; 15 and 32 lie just outside, and
    // 0xF060 far above, and must not.
    for (int command : {16, 17, 31, 15, 32, 0xF060}) {
        QString opened;
        // Runs inside the About box's modal loop when one opens, else right afterwards.
        QTimer::singleShot(0, [&] {
            if (auto* about = qobject_cast<CAboutDialog*>(QApplication::activeModalWidget())) {
                opened = about->windowTitle();
                about->accept();
            }
        });
        dialog->OnSysCommand(command);
        QApplication::processEvents();
        const bool expected = command >= 16 && command <= 31;
        // Only a shown and accepted About box leaves a title in opened.
        EXPECT_EQ(!opened.isEmpty(), expected) << command;
        if (expected) {
            EXPECT_EQ(opened, QStringLiteral("Kovra7100Auto PKI Format Tool"));
        }
    }
}

TEST(AboutDialogTest, FirstLineCarriesTheBuildVersionInBothLanguages) {
    const QString version = QString::fromLatin1(kov::kVersion);
    const struct {
        ResourceLanguage language;
        QString line1;
    } cases[] = {
        {ResourceLanguage::English, QStringLiteral("Kovra7100Auto PKI Format Tool v") + version},
        {ResourceLanguage::SimplifiedChinese,
         QStringLiteral("Kovra7100Auto PKI 格式化工具 v") + version},
    };
    for (const auto& c : cases) {
        SetResourceLanguage(c.language);
        CAboutDialog about;
        auto* line1 = about.findChild<QLabel*>(QStringLiteral("line1"));
        ASSERT_NE(line1, nullptr);
        EXPECT_EQ(line1->text(), c.line1);
    }
    SetResourceLanguage(std::nullopt);
}

TEST_F(MainDialogTest, PagesCarryEveryControlOfTheirFormAtItsPlace) {
    const DialogUnits units(DialogFont());
    const std::pair<QWidget*, int> forms[] = {{&dialog->InitializationPage(), IDD_INITIALIZATION},
                                              {&dialog->InfoPage(), IDD_INFO},
                                              {&dialog->StationPage(), IDD_STATION}};
    for (const auto& [page, id] : forms) {
        const DialogTemplate* tmpl = FindDialogTemplate(id);
        ASSERT_NE(tmpl, nullptr);
        for (const ControlTemplate& c : tmpl->controls) {
            // A control with an id of 0 or more is found by that number as its object name; one
            // without is found by the template's name.
            const QString name = c.id >= 0 ? QString::number(c.id) : QString::fromLatin1(c.name);
            QWidget* control = page->findChild<QWidget*>(name);
            ASSERT_NE(control, nullptr) << id << "." << name.toStdString();
            // Template coordinates are in dialog units and are converted with the same font as the
            // window.
            EXPECT_EQ(control->geometry(), units.ToPixels(c.x, c.y, c.width, c.height))
                << id << "." << name.toStdString();
        }
    }
    CInitializationPage& init = dialog->InitializationPage();
    EXPECT_EQ(init.StartRect(), init.StartButton().geometry());
    EXPECT_EQ(init.SuccessLabel().ForeColor(), QColor(0, 0, 255));
    EXPECT_EQ(init.FailureLabel().ForeColor(), QColor(255, 0, 0));
    EXPECT_EQ(init.NoteLabel().ForeColor(), QColor(0, 0, 255));
    // The mask 0x1F keeps the static style's type bits, which must equal SS_CENTER.
    EXPECT_EQ(init.StatusLabel().StaticStyle() & 0x1F, SS_CENTER);
    // The form's "Status bar" gave way to the prompt when the page was shown.
    EXPECT_EQ(init.StatusLabel().Text(), LoadResString(107));
}

TEST(MainDialogLanguageTest, ChineseTextsReachTheWindow) {
    SetResourceLanguage(ResourceLanguage::SimplifiedChinese);
    {
        CMainDialog dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Kovra7100Auto 格式化工具"));
        EXPECT_EQ(dialog.Bar().FindItem(0)->caption, QStringLiteral("初始化"));
        EXPECT_EQ(dialog.Bar().FindItem(2)->caption, QStringLiteral("工位"));
        // The "&" before S marks S as the button's keyboard mnemonic.
        EXPECT_EQ(dialog.StationPage().StartButton().text(), QStringLiteral("开始(&S)"));
        EXPECT_EQ(dialog.InitializationPage().StartButton().text(), QStringLiteral("开始(&S)"));
    }
    SetResourceLanguage(std::nullopt);
}

}  // namespace
