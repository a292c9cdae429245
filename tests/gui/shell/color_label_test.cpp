/*
 * Exercises CColorLabel by placing one label in a shown host widget and checking both its getters
 * and the pixels of its grabbed image. The fixture's Make rebuilds the label in place through
 * std::optional, so each call replaces the previous label and Snapshot always grabs the current
 * one. FindInk reduces a snapshot to the bounding box of pixels near one colour, which tells the
 * tests whether text, shadow or gradient was drawn and where. PaintCounter counts paint events
 * through an event filter to prove that setters repaint synchronously, and the static
 * GradientBandsFor is checked without any widget.
 */
#include "color_label.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>
#include <vector>

#include "dialog_templates.h"

namespace {

// Counts the paints a widget receives.
class PaintCounter : public QObject {
  public:
    // The filter sees each event of the widget before the widget handles it, so every paint is
    // counted.
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++count;
        }
        // Returning false lets the paint go on to the widget, so counting never changes what is
        // drawn.
        return false;
    }
};

// Rows and columns of an image where a pixel is close to `color`.
struct InkBox {
    // All four at -1 means no pixel matched; Empty tests only top because the first match sets all
    // four together.
    int top = -1, bottom = -1, left = -1, right = -1;
    bool Empty() const { return top < 0; }
};

// Each channel must differ by less than 60, so blended edge pixels still match while black (0,0,0)
// and red (255,0,0) stay apart, since red differs by 255; alpha is ignored.
bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 &&
           std::abs(a.blue() - b.blue()) < 60;
}

// Scans row by row, so the first match fixes top and each later match moves bottom down; left and
// right take the minimum and maximum over all rows. Matches at (3,2) and (1,5) give top 2, bottom
// 5, left 1, right 3.
InkBox FindInk(const QImage& image, QColor color) {
    InkBox box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!Near(image.pixelColor(x, y), color)) {
                continue;
            }
            if (box.top < 0) {
                box = {y, y, x, x};
            }
            box.bottom = y;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
        }
    }
    return box;
}

class ColorLabelTest : public ::testing::Test {
  protected:
    // The host must be exposed before any grab or paint count means anything; an assert here stops
    // the test if the window never appears.
    void SetUp() override {
        host.resize(400, 200);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    // A label in the host, opaque white background, black text.
    CColorLabel& Make(unsigned style, QSize size, const QString& text) {
        // emplace destroys the previous label before building the new one, so in loops only one
        // label is a child of the host, and a reference returned earlier no longer refers to a
        // live label.
        label.emplace(&host, style);
        label->setGeometry(QRect(QPoint(10, 10), size));
        label->show();
        // Each setter returns the label itself, which is what lets these calls chain.
        label->SetBackground(Qt::white).SetForeColor(Qt::black).SetLabelText(text);
        return *label;
    }

    QImage Snapshot() { return label->grab().toImage(); }

    QWidget host;
    std::optional<CColorLabel> label;
};

TEST_F(ColorLabelTest, ColourAndTextChangesRepaintAtOnce) {
    CColorLabel& l = Make(0, {120, 30}, QStringLiteral("5"));
    PaintCounter paints(&l);
    // No event processing between the call and the check: the paint happened inside it.
    l.SetForeColor(QColor(255, 0, 0));
    // The count is already 1 with no event loop run in between, so the setter painted at once
    // instead of scheduling an update.
    EXPECT_EQ(paints.count, 1);
    l.SetLabelText(QStringLiteral("0"));
    EXPECT_EQ(paints.count, 2);
    EXPECT_EQ(l.Text(), QStringLiteral("0"));
    // Red ink in a fresh grab shows the new fore colour is used for the new text.
    EXPECT_FALSE(FindInk(Snapshot(), QColor(255, 0, 0)).Empty());
}

TEST_F(ColorLabelTest, SettersChainAndTakeEffect) {
    CColorLabel& l = Make(0, {200, 40}, QString());
    l.SetBold(true).SetItalic(true).SetUnderline(true).SetPointSize(14).SetLabelText(
        QStringLiteral("Wq"));
    EXPECT_EQ(l.Font().font.weight(), QFont::Bold);
    EXPECT_TRUE(l.Font().font.italic());
    EXPECT_TRUE(l.Font().font.underline());
    EXPECT_EQ(l.Font().font.pointSize(), 14);
    // A 40-character face name must come back cut to 31 characters, while the character set value
    // is kept as given.
    l.SetFaceName(QString(40, u'x'), 134);
    EXPECT_EQ(l.Font().font.families().value(0).size(), 31);
    EXPECT_EQ(l.Font().charSet, 134);
}

TEST_F(ColorLabelTest, GradientBands) {
    struct Case {
        int width;
        int bands;
        int bandWidth;
        int lastWidth;
    };
    // Each case gives width, expected band count, first band width and last band width for 100
    // requested bands. For 250 px each band is 250 / 100 = 2 wide and the last takes the rest, 250
    // - 99 * 2 = 52; with 50 px there are fewer pixels than bands, so 50 bands of 1; width 0
    // yields no bands.
    for (const Case& c : {Case{300, 100, 3, 3}, Case{250, 100, 2, 52}, Case{50, 50, 1, 1},
                          Case{1, 1, 1, 1}, Case{0, 0, 0, 0}}) {
        const QRect rect(5, 0, c.width, 10);
        const auto bands =
            CColorLabel::GradientBandsFor(rect, QColor(0, 0, 0), QColor(255, 0, 200), 100);
        ASSERT_EQ(static_cast<int>(bands.size()), c.bands) << c.width;
        if (bands.empty()) {
            continue;
        }
        EXPECT_EQ(bands.front().rect.left(), 5);
        EXPECT_EQ(bands.front().color, QColor(0, 0, 0));
        EXPECT_EQ(bands.front().rect.width(), c.bandWidth);
        EXPECT_EQ(bands.back().rect.width(), c.lastWidth);
        // The last band must end exactly at the rect's right edge, 5 + width, so no pixels are
        // left unpainted.
        EXPECT_EQ(bands.back().rect.left() + bands.back().rect.width(), 5 + c.width);
        for (std::size_t i = 1; i < bands.size(); ++i) {
            // Bands must touch with no gap or overlap, and red must never fall from one band to
            // the next.
            EXPECT_EQ(bands[i].rect.left(), bands[i - 1].rect.left() + bands[i - 1].rect.width());
            EXPECT_GE(bands[i].color.red(), bands[i - 1].color.red());
        }
    }
    // 100 bands from 0 to 255: each band adds 255 * 256 / 100 in 1/256 units.
    const auto bands = CColorLabel::GradientBandsFor(QRect(0, 0, 100, 1), QColor(0, 0, 0),
                                                     QColor(255, 255, 255), 100);
    // 255 * 256 / 100 is 652 in integer maths, so band 50 has red 50 * 652 / 256 = 127 and band 99
    // has 252, short of 255.
    EXPECT_EQ(bands[50].color.red(), 50 * 652 / 256);
    EXPECT_EQ(bands[99].color.red(), 99 * 652 / 256);
}

TEST_F(ColorLabelTest, GradientBackgroundIsPaintedLeftToRight) {
    CColorLabel& l = Make(0, {200, 20}, QString());
    l.SetBackground(QColor(0, 0, 0), QColor(255, 0, 0), CColorLabel::Fill::Gradient);
    const QImage image = Snapshot();
    // The leftmost pixel is exactly the start colour; the rightmost is only required to reach 248,
    // allowing the last band to stop below the end colour.
    EXPECT_EQ(image.pixelColor(0, 10), QColor(0, 0, 0));
    EXPECT_GE(image.pixelColor(199, 10).red(), 248);
    int previous = -1;
    for (int x = 0; x < 200; ++x) {
        // Red must never decrease from left to right across the whole 200 px row.
        EXPECT_GE(image.pixelColor(x, 10).red(), previous) << x;
        previous = image.pixelColor(x, 10).red();
    }
}

TEST_F(ColorLabelTest, CentreImageCentresOneLineVerticallyButNotTwo) {
    // With SS_CENTERIMAGE a single line is centred both ways: ink midpoints must lie within 8 px
    // of 45 (half of 90) vertically and 100 (half of 200) horizontally.
    CColorLabel& l = Make(SS_CENTERIMAGE, {200, 90}, QStringLiteral("Hy"));
    const InkBox one = FindInk(Snapshot(), Qt::black);
    ASSERT_FALSE(one.Empty());
    EXPECT_NEAR((one.top + one.bottom) / 2.0, 45.0, 8.0);
    EXPECT_NEAR((one.left + one.right) / 2.0, 100.0, 8.0);

    // The CRLF makes two lines, and then the text starts at the top and AlignVCenter is dropped
    // from the format.
    l.SetLabelText(QStringLiteral("Hy\r\nHy"));
    const InkBox two = FindInk(Snapshot(), Qt::black);
    ASSERT_FALSE(two.Empty());
    EXPECT_LT(two.top, 10);  // from the top, not centred
    EXPECT_NEAR((two.left + two.right) / 2.0, 100.0, 8.0);
    EXPECT_FALSE(l.TextFormat() & Qt::AlignVCenter);
}

TEST_F(ColorLabelTest, TextFormatFollowsStaticStyle) {
    struct Case {
        unsigned style;
        QString text;
        int expected;
    };
    for (const Case& c : {
             // Each row pairs a static style and text with the Qt flags expected; a tab in the
             // text adds TextExpandTabs in the SS_CENTER row, and SS_LEFTNOWORDWRAP is the only
             // plain style without TextWordWrap.
             Case{SS_CENTER, "a\tb",
                  Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs},
             Case{SS_RIGHT, "a", Qt::AlignRight | Qt::AlignTop | Qt::TextWordWrap},
             Case{SS_LEFTNOWORDWRAP, "a", Qt::AlignLeft | Qt::AlignTop},
             Case{0, "a", Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap},
             Case{SS_CENTERIMAGE | SS_RIGHT, "a\tb",
                  Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine},
         }) {
        CColorLabel& l = Make(c.style, {100, 20}, c.text);
        // Streaming the style names the failing row, since all rows share one test.
        EXPECT_EQ(l.TextFormat(), c.expected) << c.style;
    }
}

TEST_F(ColorLabelTest, ShadowAndRotation) {
    CColorLabel& l = Make(0, {200, 200}, QStringLiteral("MMMMMM"));
    // Any green pixels prove the shadow was drawn in its own colour.
    l.SetShadowColor(QColor(0, 200, 0)).SetShadowText(true, 1);
    EXPECT_FALSE(FindInk(Snapshot(), QColor(0, 200, 0)).Empty());

    l.SetShadowText(false, 0).SetPointSize(16);
    const InkBox flat = FindInk(Snapshot(), Qt::black);
    // Turning by 90 degrees must swap the ink box from wider than tall to taller than wide, as the
    // next checks compare.
    l.SetRotation(90, true);
    const InkBox turned = FindInk(Snapshot(), Qt::black);
    ASSERT_FALSE(flat.Empty());
    ASSERT_FALSE(turned.Empty());
    EXPECT_GT(flat.right - flat.left, flat.bottom - flat.top);
    EXPECT_GT(turned.bottom - turned.top, turned.right - turned.left);
    // Rotated about the centre: the text runs upwards from the middle.
    EXPECT_NEAR(turned.bottom, 100, 6);
}

TEST_F(ColorLabelTest, TextFlashingHidesTextInTheOffPhase) {
    CColorLabel& l = Make(0, {120, 30}, QStringLiteral("HHHH"));
    l.SetForeColor(Qt::red);
    l.SetTextFlashing(true);
    EXPECT_TRUE(l.IsFlashTimerRunning());
    // The flash timer is found as a QTimer child of the label, so it must be created by
    // SetTextFlashing.
    auto* timer = l.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 500);
    // Right after flashing starts no red ink shows, so the cycle begins in the off phase.
    EXPECT_TRUE(FindInk(Snapshot(), Qt::red).Empty());  // off phase first
    // Emitting timeout directly advances one phase without waiting the 500 ms.
    QMetaObject::invokeMethod(timer, "timeout");
    EXPECT_TRUE(l.FlashState());
    EXPECT_FALSE(FindInk(Snapshot(), Qt::red).Empty());
    l.SetTextFlashing(false);
    EXPECT_FALSE(l.IsFlashTimerRunning());
    // Switching flashing off both stops the timer and resets the flash kind.
    EXPECT_EQ(l.Flash(), CColorLabel::FlashKind::None);

    // Without a background colour of its own the label hides the text on the dialog face.
    label.emplace(&host, 0u);
    label->setGeometry(10, 10, 120, 30);
    label->show();
    label->SetForeColor(Qt::red).SetLabelText(QStringLiteral("HHHH"));
    label->SetTextFlashing(true);
    EXPECT_TRUE(FindInk(Snapshot(), Qt::red).Empty());
    // No black either: nothing is drawn in place of the hidden text.
    EXPECT_TRUE(FindInk(Snapshot(), Qt::black).Empty());
}

TEST_F(ColorLabelTest, LinksOpenTheirTargetThroughTheOpener) {
    struct Case {
        const char* name;
        QString text;
        std::function<void(CColorLabel&)> setup;
        std::optional<QString> opened;
    };
    const std::vector<Case> cases = {
        {"web link opens its text", QStringLiteral("www.example.com"),
         [](CColorLabel& l) { l.SetWebLink(true, false); },
         QStringLiteral("http://www.example.com")},
        {"web link opens its target", QStringLiteral("Help"),
         [](CColorLabel& l) {
             l.SetWebLink(true, false).SetLinkTarget(QStringLiteral("https://kovra.example/help"));
         },
         QStringLiteral("https://kovra.example/help")},
        {"mail link", QStringLiteral("ops@example.com"),
         [](CColorLabel& l) { l.SetMailToLink(true, false); },
         QStringLiteral("mailto:ops@example.com")},
        {"link switched off", QStringLiteral("www.example.com"),
         [](CColorLabel& l) { l.SetWebLink(true, false).SetWebLink(false, false); }, std::nullopt},
        {"notify parent instead", QStringLiteral("www.example.com"),
         [](CColorLabel& l) { l.SetWebLink(true, true); }, std::nullopt},
    };
    for (const Case& c : cases) {
        CColorLabel& l = Make(0, {150, 20}, c.text);
        // A numeric object name is what notifyParent carries as its first argument, checked as
        // 1043 further down.
        l.setObjectName(QStringLiteral("1043"));
        std::vector<QUrl> opened;
        // The injected opener records URLs instead of launching anything, and returning true
        // reports success.
        l.SetUrlOpener([&](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        QSignalSpy notified(&l, &CColorLabel::notifyParent);
        c.setup(l);
        // (5,5) lies inside the 150 by 20 label, so the click lands on it.
        QTest::mouseClick(&l, Qt::LeftButton, {}, QPoint(5, 5));
        if (c.opened) {
            ASSERT_EQ(opened.size(), 1u) << c.name;
            EXPECT_EQ(opened[0].toString(), *c.opened) << c.name;
        } else {
            EXPECT_TRUE(opened.empty()) << c.name;
        }
        // The notifying case is picked out by its name, since the table has no field for it.
        const bool notifies = std::string(c.name) == "notify parent instead";
        ASSERT_EQ(notified.count(), notifies ? 1 : 0) << c.name;
        if (notifies) {
            EXPECT_EQ(notified[0][0].toInt(), 1043);
            EXPECT_EQ(notified[0][1].toInt(), CColorLabel::kNotifyCode);
        }
    }
}

TEST_F(ColorLabelTest, HoverCursorIsShownOverTheLabel) {
    CColorLabel& l = Make(0, {150, 20}, QStringLiteral("link"));
    l.SetWebLink(true, false).SetHoverCursor(QCursor(Qt::PointingHandCursor));
    // The hover cursor is set on the widget itself, so it can be read back without moving the
    // mouse.
    EXPECT_EQ(l.cursor().shape(), Qt::PointingHandCursor);
}

}  // namespace
