// Conversion of form coordinates from dialog units to pixels. Every form of the program
// is laid out in dialog units and converted here, so that all of them scale alike with
// the dialog font.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
  public:
    // Base units measured from `font`: the average width of the 52 Latin letters
    // (rounded the way the desktop's own dialog manager rounds it) and the line height.
    explicit DialogUnits(const QFont& font);
    // Base units given directly (tests).
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

    // Horizontal and vertical coordinates: x * baseX / 4 and y * baseY / 8, rounded to
    // the nearest pixel (halves away from zero).
    int X(int dlu) const;
    int Y(int dlu) const;

    // A rectangle given as x, y, width, height in dialog units. Its four edges are
    // converted, not its size, so controls that touch in dialog units touch in pixels.
    QRect ToPixels(int x, int y, int width, int height) const;
    QSize ToPixels(QSize dlu) const { return {X(dlu.width()), Y(dlu.height())}; }

  private:
    int baseX_;
    int baseY_;
};

// The font all forms are laid out and drawn with: the application font at 9 points, with
// a CJK face first when the texts are Chinese.
QFont DialogFont();
