/*
 * Checks the navigation bar and the pager that hosts it. The tests cover the item, icon, caption
 * and frame geometry for 32-pixel icons; the hover frames driven by a timer that reads the cursor
 * through a replaceable source; the press and release that signal a selection; caption eliding;
 * and a pager that fills with a child that fits or scrolls a taller one between two buttons. The
 * fixture creates a 100 by 300 bar with two items, item 0 current, and places the cursor over it.
 * Tick fires the hover timer directly instead of waiting for its period.
 */
#include "outlook_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "images.h"
#include "pager_ctrl.h"

namespace {

using Frame = CXTOutlookBar::Frame;

class OutlookBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host.resize(200, 400);
        bar.SetBackColor(QColor(135, 143, 162));
        bar.SetTextColor(Qt::white);
        ASSERT_TRUE(bar.Create(&host, QRect(0, 0, 100, 300), 1000));
        bar.AddItem(IDI_NAV_INITIALIZE, QStringLiteral("Initialization"));
        bar.AddItem(IDI_NAV_INFORMATION, QStringLiteral("Get Information"));
        bar.SetCurrentItem(0);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        // The cursor the hover timer sees: over the bar unless a test moves it away.
        bar.SetCursorSource([this] { return cursor; });
        // Set after the source is installed; the lambda reads the member through this, so any
        // later assignment is what the next tick sees.
        cursor = bar.mapToGlobal(QPoint(50, 10));
    }

    // A press carries its button as held; moves and releases carry no held buttons, as after a
    // release.
    void Send(QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::NoButton) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::MouseButtons();
        QMouseEvent event(type, QPointF(pos), bar.mapToGlobal(QPointF(pos)), button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(&bar, &event);
    }

    // Moves the cursor over the bar to `pos` and lets one hover tick run.
    void HoverTo(QPoint pos) {
        cursor = bar.mapToGlobal(pos);
        Send(QEvent::MouseMove, pos);
        Tick();
    }

    // Finds the bar's QTimer child, checks its period is kHoverPeriodMs, and invokes timeout
    // synchronously so the tick happens before the next line.
    void Tick() {
        auto* timer = bar.findChild<QTimer*>();
        ASSERT_NE(timer, nullptr);
        ASSERT_EQ(timer->interval(), CXTOutlookBar::kHoverPeriodMs);
        QMetaObject::invokeMethod(timer, "timeout");
    }

    QPoint Middle(int index) const { return bar.ItemRect(index).center(); }

    QWidget host;
    CXTOutlookBar bar{32};
    QPoint cursor;
};

TEST_F(OutlookBarTest, ItemGeometryFor32PixelIcons) {
    // Items are 64 pixels tall, twice the icon. The icon is centred: (100 − 32) / 2 = 34, and sits
    // 15 below the item's top.
    EXPECT_EQ(bar.ItemHeight(), 64);
    EXPECT_EQ(bar.ItemRect(1), QRect(0, 64, 100, 64));
    EXPECT_EQ(bar.IconRect(1), QRect(34, 64 + 15, 32, 32));
    // Caption band: 7 in from each side, from 52 below the item's top to its bottom.
    EXPECT_EQ(bar.CaptionRect(1), QRect(7, 64 + 52, 86, 12));
    // Frame: 2 pixels around the icon sideways, from 13 below the top to 14 above the
    // bottom.
    EXPECT_EQ(bar.FrameRect(1), QRect(32, 64 + 13, 36, 37));
    // The size hint is 2 items × 64 = 128.
    EXPECT_EQ(bar.sizeHint().height(), 128);
    bool outside = false;
    EXPECT_EQ(bar.ItemFromPoint(QPoint(50, 70), &outside), 1);
    EXPECT_FALSE(outside);
    // A point below both items maps to the last item with outside set.
    EXPECT_EQ(bar.ItemFromPoint(QPoint(50, 250), &outside), 1);
    EXPECT_TRUE(outside);
    ASSERT_NE(bar.FindItem(1), nullptr);
    EXPECT_EQ(bar.FindItem(1)->icon.size(), QSize(32, 32));
    EXPECT_EQ(bar.FindItem(2), nullptr);
}

TEST_F(OutlookBarTest, HoverMovesTheRaisedFrame) {
    HoverTo(Middle(1));
    EXPECT_TRUE(bar.IsHoverTimerRunning());
    EXPECT_EQ(bar.CurSel(), 1);
    EXPECT_EQ(bar.FrameOf(1), Frame::Raised);
    EXPECT_EQ(bar.FrameOf(0), Frame::Sunken);  // the current page keeps its frame

    // The raised frame is painted: light top-left edge, dark bottom-right edge.
    const QImage image = bar.grab().toImage();
    const QRect f = bar.FrameRect(1);
    EXPECT_EQ(image.pixelColor(f.topLeft()).rgb(), bar.palette().color(QPalette::Light).rgb());
    EXPECT_EQ(image.pixelColor(f.bottomRight()).rgb(), bar.palette().color(QPalette::Shadow).rgb());
    const QRect f0 = bar.FrameRect(0);
    EXPECT_EQ(image.pixelColor(f0.topLeft()).rgb(), bar.palette().color(QPalette::Dark).rgb());

    // Hovering back over the current item leaves it sunken and clears item 1's frame to the
    // background colour.
    HoverTo(Middle(0));
    EXPECT_EQ(bar.FrameOf(0), Frame::Sunken);
    EXPECT_EQ(bar.FrameOf(1), Frame::None);
    EXPECT_EQ(bar.grab().toImage().pixelColor(f.topLeft()), QColor(135, 143, 162));
}

TEST_F(OutlookBarTest, HoverBelowTheItemsKeepsTheSelection) {
    HoverTo(Middle(1));
    // The point at y 250 lies below the two items, so the hover keeps item 1 as the selection.
    HoverTo(QPoint(50, 250));
    EXPECT_EQ(bar.CurSel(), 1);
}

TEST_F(OutlookBarTest, LeavingTheBarClearsTheHoverAndStopsTheTimer) {
    HoverTo(Middle(1));
    cursor = bar.mapToGlobal(QPoint(150, 10));  // outside the bar's 100 pixels
    Tick();
    EXPECT_FALSE(bar.IsHovering());
    // Leaving the bar clears the selection to -1, while item 0 keeps the sunken frame of the
    // current page.
    EXPECT_EQ(bar.CurSel(), -1);
    EXPECT_FALSE(bar.IsHoverTimerRunning());
    EXPECT_EQ(bar.FrameOf(1), Frame::None);
    EXPECT_EQ(bar.FrameOf(0), Frame::Sunken);
}

TEST_F(OutlookBarTest, PressShowsSunkenAndReleaseReportsTheIndex) {
    QSignalSpy selected(&bar, &CXTOutlookBar::navBarSelect);
    HoverTo(Middle(1));
    Send(QEvent::MouseButtonPress, Middle(1), Qt::LeftButton);
    EXPECT_EQ(bar.FrameOf(1), Frame::Sunken);
    EXPECT_EQ(bar.grab().toImage().pixelColor(bar.FrameRect(1).topLeft()).rgb(),
              bar.palette().color(QPalette::Dark).rgb());
    // A press alone emits nothing.
    EXPECT_EQ(selected.count(), 0);

    Send(QEvent::MouseButtonRelease, Middle(1), Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toInt(), 1);
    // The second signal argument is the control id 1000 given to Create.
    EXPECT_EQ(selected[0][1].toInt(), 1000);
    EXPECT_EQ(bar.FrameOf(1), Frame::Raised);
}

TEST_F(OutlookBarTest, ButtonHeldOutsideKeepsTheSelection) {
    QSignalSpy selected(&bar, &CXTOutlookBar::navBarSelect);
    HoverTo(Middle(1));
    Send(QEvent::MouseButtonPress, Middle(1), Qt::LeftButton);
    cursor = bar.mapToGlobal(QPoint(150, 10));
    Tick();
    EXPECT_EQ(bar.CurSel(), 1);
    EXPECT_EQ(bar.FrameOf(1), Frame::None);  // not hovering: no pressed look
    // Released outside the bar, yet the held selection is still reported as 1.
    Send(QEvent::MouseButtonRelease, QPoint(150, 10), Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toInt(), 1);
}

TEST_F(OutlookBarTest, ReleaseWithNothingSelectedReportsMinusOne) {
    QSignalSpy selected(&bar, &CXTOutlookBar::navBarSelect);
    // No hover ran before this press, so there is no selection and the release reports -1.
    Send(QEvent::MouseButtonPress, QPoint(50, 250), Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, QPoint(50, 250), Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toInt(), -1);
}

TEST_F(OutlookBarTest, LongCaptionIsElidedAndMissingIconIsTolerated) {
    // Icon id 9999 has no image; the item is still added with a null icon, and sixty W's are far
    // wider than the 86-pixel band.
    const int index = bar.AddItem(9999, QString(60, u'W'));
    ASSERT_NE(bar.FindItem(index), nullptr);
    EXPECT_TRUE(bar.FindItem(index)->icon.isNull());
    // The caption stays inside its band: the columns beside the band show background.
    const QImage image = bar.grab().toImage();
    const QRect caption = bar.CaptionRect(index);
    for (int x = 0; x < caption.left(); ++x) {
        EXPECT_EQ(image.pixelColor(x, caption.center().y()), QColor(135, 143, 162)) << x;
    }
    for (int x = caption.right() + 1; x < bar.width(); ++x) {
        EXPECT_EQ(image.pixelColor(x, caption.center().y()), QColor(135, 143, 162)) << x;
    }
}

TEST(PagerCtrlTest, FittingChildFillsThePagerTallerChildScrollsBetweenButtons) {
    QWidget host;
    host.resize(200, 400);
    CXTPagerCtrl pager;
    ASSERT_TRUE(pager.Create(&host, QRect(0, 0, 100, 300), 1000));
    CXTOutlookBar bar(32);
    bar.AddItem(IDI_NAV_INITIALIZE, QStringLiteral("a"));
    bar.AddItem(IDI_NAV_INFORMATION, QStringLiteral("b"));
    // SetChild places the bar inside a widget that belongs to the pager, which is why the pager is
    // the bar's grandparent.
    pager.SetChild(&bar);
    pager.SetButtonSize(5);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(bar.parentWidget()->parentWidget(), &pager);
    EXPECT_EQ(bar.size(), QSize(100, 300));  // fits: fills the pager
    EXPECT_EQ(pager.ScrollRange(), 0);

    for (int i = 0; i < 4; ++i) {
        bar.AddItem(IDI_NAV_INFORMATION, QStringLiteral("more"));  // 6 items: 384 pixels
    }
    QApplication::processEvents();  // the bar's new size hint reaches the pager
    EXPECT_EQ(bar.height(), 384);
    // The visible height between the two 5-pixel buttons is 300 − 10 = 290, so the range is 384 −
    // 290 = 94.
    EXPECT_EQ(pager.ScrollRange(), 384 - (300 - 2 * 5));
    // Held bottom button scrolls down; positions stay inside the range.
    QTest::mousePress(&pager, Qt::LeftButton, {}, QPoint(50, 297));
    EXPECT_EQ(pager.ScrollPosition(), CXTPagerCtrl::kScrollStep);
    QTest::mouseRelease(&pager, Qt::LeftButton, {}, QPoint(50, 297));
    // The bar's top starts below the 5-pixel top button and moves up by one step.
    EXPECT_EQ(bar.mapTo(&pager, QPoint(0, 0)), QPoint(0, 5 - CXTPagerCtrl::kScrollStep));
    // ScrollTo clamps to the range at both ends, as 10000 and -5 show.
    pager.ScrollTo(10000);
    EXPECT_EQ(pager.ScrollPosition(), pager.ScrollRange());
    // y 2 falls inside the top button, which steps back up by one step from the end.
    QTest::mousePress(&pager, Qt::LeftButton, {}, QPoint(50, 2));
    QTest::mouseRelease(&pager, Qt::LeftButton, {}, QPoint(50, 2));
    EXPECT_EQ(pager.ScrollPosition(), pager.ScrollRange() - CXTPagerCtrl::kScrollStep);
    pager.ScrollTo(-5);
    EXPECT_EQ(pager.ScrollPosition(), 0);
}

}  // namespace
