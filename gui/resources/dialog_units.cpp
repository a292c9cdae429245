/*
 * Turns dialog-unit coordinates into pixels, using base units measured on a font, and supplies
 * that font. X and Y scale a coordinate by baseX/4 or baseY/8 through MulDiv, and ToPixels applies
 * them to the edges of a rectangle.
 */
#include "dialog_units.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>

#include "string_table.h"

namespace {

// Multiply and divide, rounding halves away from zero.
int MulDiv(int value, int numerator, int denominator) {
    // The product is formed in 64 bits, so a large coordinate times a base unit cannot overflow
    // int before the division.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    // Example: 5 dlu with baseX 7 gives 35/4 = 8.75, and (35 + 2) / 4 = 9 where truncation would
    // give 8; -35 gives (-35 - 2) / 4 = -9.
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int extent = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // extent/26 is twice the average width of the 52 letters, so adding 1 and halving rounds it:
    // an extent of 364 gives 14, then (14 + 1) / 2 = 7.
    baseX_ = (extent / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::X(int dlu) const {
    return MulDiv(dlu, baseX_, 4);
}

int DialogUnits::Y(int dlu) const {
    return MulDiv(dlu, baseY_, 8);
}

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
    const int left = X(x);
    const int top = Y(y);
    return {left, top, X(x + width) - left, Y(y + height) - top};
}

QFont DialogFont() {
    QFont font = QApplication::font();
    font.setPointSize(9);
    if (CurrentResourceLanguage() == ResourceLanguage::SimplifiedChinese) {
        const QString cjk = QStringLiteral("WenQuanYi Micro Hei");
        if (QFontDatabase::hasFamily(cjk)) {
            QStringList families = font.families();
            families.prepend(cjk);
            font.setFamilies(families);
        }
    }
    return font;
}
