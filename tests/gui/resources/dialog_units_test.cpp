/*
 * Tests DialogUnits, which turns dialog units into pixels from a font's base units: x by baseX / 4
 * and y by baseY / 8, with halves rounded up. Width and height come from the rounded far edge
 * minus the rounded near edge, which keeps touching controls touching.
 */
#include "dialog_units.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>

namespace {

TEST(DialogUnitsTest, ConvertsEdgesWithRounding) {
    const DialogUnits units(6, 13);  // the base units of an 8-point dialog font
    struct Case {
        int x, y, w, h;
        QRect expected;
    };
    for (const Case& c : {
             // 7 * 6 / 4 = 10.5 -> 11; 7 * 13 / 8 = 11.375 -> 11; right 85 * 6 / 4 = 127.5
             // -> 128; bottom 288 * 13 / 8 = 468
             Case{7, 7, 78, 281, QRect(11, 11, 117, 457)},
             Case{0, 0, 4, 8, QRect(0, 0, 6, 13)},
             Case{171, 262, 50, 14, QRect(257, 426, 75, 23)},
             Case{7, 20, 289, 1, QRect(11, 33, 433, 1)},
         }) {
        EXPECT_EQ(units.ToPixels(c.x, c.y, c.w, c.h), c.expected) << c.x << "," << c.y;
    }
    // 393 * 6 / 4 = 589.5 -> 590, and 295 * 13 / 8 = 479.375 -> 479.
    EXPECT_EQ(units.ToPixels(QSize(393, 295)), QSize(590, 479));
}

TEST(DialogUnitsTest, ControlsThatTouchInDialogUnitsTouchInPixels) {
    const DialogUnits units(7, 15);
    for (int x = 0; x < 40; ++x) {
        const QRect left = units.ToPixels(x, 0, 13, 8);
        const QRect right = units.ToPixels(x + 13, 0, 13, 8);
        EXPECT_EQ(left.left() + left.width(), right.left()) << x;
    }
}

TEST(DialogUnitsTest, BaseUnitsScaleWithTheFont) {
    QFont small = QApplication::font();
    small.setPixelSize(12);
    QFont large = small;
    large.setPixelSize(24);
    const DialogUnits a(small);
    const DialogUnits b(large);
    EXPECT_GT(a.BaseX(), 0);
    EXPECT_EQ(a.BaseY(), QFontMetrics(small).height());
    // Four horizontal or eight vertical units make one base unit.
    EXPECT_EQ(a.X(4), a.BaseX());
    EXPECT_EQ(a.Y(8), a.BaseY());
    EXPECT_NEAR(static_cast<double>(b.BaseX()) / a.BaseX(), 2.0, 0.35);
    EXPECT_NEAR(static_cast<double>(b.BaseY()) / a.BaseY(), 2.0, 0.35);
}

}  // namespace
