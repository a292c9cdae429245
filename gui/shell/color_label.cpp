#include "color_label.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

#include "dialog_templates.h"
#include "string_table.h"

// Implements a hand-drawn static label with a solid, gradient or transparent background, font
// changes, flashing, shadow text, rotation and clickable web or mail links. Setters store a
// setting and return the label so calls chain, and most finish with Redraw, NewFont or
// UpdateFrame. paintEvent draws the frame and then calls Draw, which reads all stored settings.
// Flashing is a timer that toggles flashState_. Mouse input reaches the label only while the
// notify bit is set, which the link setters turn on.
CColorLabel::CColorLabel(QWidget* parent, unsigned staticStyle)
    : QFrame(parent),
      foreColor_(palette().color(QPalette::WindowText)),
      defaultBackground_(palette().color(QPalette::Window)),
      style_(staticStyle),
      opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    fontDescription_.font = font();
    // drawFont_ starts as the widget font, so a label drawn before any font setter still has a
    // font.
    drawFont_ = fontDescription_.font;
    flashTimer_.setInterval(kFlashPeriodMs);
    // Each timeout inverts the phase and repaints, so a full on-off cycle lasts twice
    // kFlashPeriodMs.
    connect(&flashTimer_, &QTimer::timeout, this, [this] {
        flashState_ = !flashState_;
        Redraw();
    });
    // A static control without the notify style lets clicks fall through to what lies
    // behind it; it receives them only while it is a link.
    SetNotifyStyle((style_ & SS_NOTIFY) != 0);
}

CColorLabel& CColorLabel::SetBackground(const QColor& color, const QColor& highColor, Fill fill) {
    backgroundColor_ = color;
    highColor_ = highColor;
    fill_ = fill;
    // Only a solid fill makes BackgroundColor report backgroundColor_. Other fills get the palette
    // colour, except a gradient, which reports backgroundColor_ as well.
    hasBackgroundBrush_ = fill == Fill::Solid;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetForeColor(const QColor& color) {
    foreColor_ = color;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetTextById(int stringId) {
    return SetLabelText(LoadResString(stringId));
}

CColorLabel& CColorLabel::SetLabelText(const QString& text) {
    text_ = text;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetBold(bool on) {
    fontDescription_.font.setWeight(on ? QFont::Bold : QFont::Normal);
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetFaceName(const QString& faceName, int charSet) {
    fontDescription_.font.setFamilies({faceName.left(31)});
    // charSet is only stored in the description; NewFont takes the drawing font from the QFont
    // alone.
    fontDescription_.charSet = charSet;
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetUnderline(bool on) {
    fontDescription_.font.setUnderline(on);
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetItalic(bool on) {
    fontDescription_.font.setItalic(on);
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetPointSize(int points) {
    // Sizes below 1 point are raised to 1, because QFont does not accept a point size of zero or
    // less.
    fontDescription_.font.setPointSize(std::max(points, 1));
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetStaticEdge(bool on) {
    staticEdge_ = on;
    UpdateFrame();
    return *this;
}

CColorLabel& CColorLabel::SetWindowBorder(bool on) {
    border_ = on;
    UpdateFrame();
    return *this;
}

CColorLabel& CColorLabel::SetTransparentMode(bool on) {
    transparent_ = on;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetTextFlashing(bool on) {
    // The timer stops in both cases. Turning text flashing off also clears the kind, so Draw stops
    // using the off-phase colour.
    flashTimer_.stop();
    if (on) {
        StartFlashing(FlashKind::Text);
    } else {
        flashKind_ = FlashKind::None;
    }
    return *this;
}

CColorLabel& CColorLabel::SetBackgroundFlashing(bool on) {
    flashTimer_.stop();
    if (on) {
        StartFlashing(FlashKind::Background);
    }
    return *this;
}

CColorLabel& CColorLabel::SetWebLink(bool on, bool notifyParent) {
    linkKind_ = on ? LinkKind::Web : LinkKind::None;
    notifyParent_ = notifyParent;
    SetNotifyStyle(on);
    return *this;
}

CColorLabel& CColorLabel::SetHoverCursor(const QCursor& cursor) {
    setCursor(cursor);
    return *this;
}

CColorLabel& CColorLabel::SetShadowText(bool on, int direction) {
    shadowText_ = on;
    // Any nonzero direction puts the shadow one pixel down and right of the text; zero puts it one
    // pixel up and left.
    shadowRaised_ = direction != 0;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetRotation(int angleDegrees, bool rotated) {
    // The angle is kept in tenths of a degree: 45 becomes 450, and Draw divides by 10 again to
    // rotate by -45 degrees.
    fontDescription_.escapement = angleDegrees * 10;
    rotated_ = rotated;
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetShadowColor(const QColor& color) {
    shadowColor_ = color;
    Redraw();
    return *this;
}

CColorLabel& CColorLabel::SetFontDescription(const FontDescription& description) {
    fontDescription_ = description;
    NewFont();
    return *this;
}

CColorLabel& CColorLabel::SetMailToLink(bool on, bool notifyParent) {
    linkKind_ = on ? LinkKind::Mail : LinkKind::None;
    notifyParent_ = notifyParent;
    SetNotifyStyle(on);
    return *this;
}

CColorLabel& CColorLabel::SetLinkTarget(const QString& target) {
    linkTarget_ = target;
    return *this;
}

void CColorLabel::StartFlashing(FlashKind kind) {
    // Flashing starts in the off phase without a repaint; the first timeout switches to the on
    // phase and redraws.
    flashState_ = false;
    flashKind_ = kind;
    flashTimer_.start();
}

void CColorLabel::SetNotifyStyle(bool on) {
    style_ = on ? (style_ | SS_NOTIFY) : (style_ & ~SS_NOTIFY);
    // Without the notify bit the widget ignores the mouse completely, so clicks reach the widget
    // underneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !on);
}

void CColorLabel::UpdateFrame() {
    // The static edge takes precedence over the plain border when both are set.
    if (staticEdge_) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    } else if (border_) {
        setFrameStyle(QFrame::Box | QFrame::Plain);
    } else {
        setFrameStyle(QFrame::NoFrame);
    }
    setLineWidth(1);
}

void CColorLabel::NewFont() {
    drawFont_ = fontDescription_.font;
    Redraw();
}

void CColorLabel::Redraw() {
    // A transparent label is repainted together with what lies behind it; an opaque one
    // covers its whole rectangle itself.
    QWidget* parent = parentWidget();
    if (transparent_ && parent != nullptr && isVisible()) {
        // Repainting the parent over the label's rectangle redraws what lies behind the label, and
        // the label's own paint follows as part of that repaint.
        parent->repaint(geometry());
    } else {
        repaint();
    }
}

QColor CColorLabel::BackgroundColor() const {
    if (fill_ == Fill::Gradient) {
        return backgroundColor_;
    }
    return hasBackgroundBrush_ ? backgroundColor_ : defaultBackground_;
}

int CColorLabel::TextFormat() const {
    // With the centre-image bit, text containing a CR LF pair is centred horizontally from the
    // top; any other text is a single line centred both ways.
    if ((style_ & SS_CENTERIMAGE) != 0) {
        if (text_.contains(QStringLiteral("\r\n"))) {
            return Qt::AlignHCenter | Qt::AlignTop;
        }
        return Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine;
    }
    int format = 0;
    // The low five bits hold the alignment. Values other than the three listed, including 0, give
    // left-aligned wrapped text, and SS_LEFTNOWORDWRAP alone does not wrap.
    switch (style_ & 0x1F) {
        case SS_CENTER:
            format = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
            break;
        case SS_RIGHT:
            format = Qt::AlignRight | Qt::AlignTop | Qt::TextWordWrap;
            break;
        case SS_LEFTNOWORDWRAP:
            format = Qt::AlignLeft | Qt::AlignTop;
            break;
        default:
            format = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
            break;
    }
    if (text_.contains(u'\t')) {
        format |= Qt::TextExpandTabs;
    }
    return format;
}

std::vector<CColorLabel::GradientBand> CColorLabel::GradientBandsFor(const QRect& rect,
                                                                     const QColor& from,
                                                                     const QColor& to, int bands) {
    const int width = rect.width();
    if (width <= 0) {
        return {};
    }
    // At most one band per pixel, so every band is at least one pixel wide.
    const int count = std::clamp(bands, 1, width);
    const int bandWidth = width / count;
    // Components in units of 1/256 so that 100 small steps do not lose their fractions.
    int r = from.red() * 256;
    int g = from.green() * 256;
    int b = from.blue() * 256;
    // The steps may be negative for a darkening gradient. From red 0 to 255 in 100 bands, each
    // step is 65280 / 100 = 652 units, about 2.55 per band.
    const int stepR = (to.red() - from.red()) * 256 / count;
    const int stepG = (to.green() - from.green()) * 256 / count;
    const int stepB = (to.blue() - from.blue()) * 256 / count;

    std::vector<GradientBand> result;
    result.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int left = rect.left() + i * bandWidth;
        // The last band runs to the right edge and takes the remainder: a width of 250 in 100
        // bands gives 2-pixel bands and a last band of 52.
        const int right = i == count - 1 ? rect.left() + width : left + bandWidth;
        result.push_back({QRect(left, rect.top(), right - left, rect.height()),
                          QColor(r / 256, g / 256, b / 256)});
        r += stepR;
        g += stepG;
        b += stepB;
    }
    return result;
}

void CColorLabel::Draw(QPainter& painter, const QRect& client) {
    // A transparent label paints no background and leaves what its parent drew.
    if (!transparent_) {
        if (fill_ == Fill::Gradient) {
            for (const GradientBand& band :
                 GradientBandsFor(client, backgroundColor_, highColor_, kGradientBands)) {
                painter.fillRect(band.rect, band.color);
            }
        } else {
            painter.fillRect(client, BackgroundColor());
        }
    }

    QColor textColor = foreColor_;
    if (!flashState_ && flashKind_ == FlashKind::Text) {
        // The off phase of text flashing: the text takes the colour behind it.
        textColor = BackgroundColor();
    }
    painter.setFont(drawFont_);

    // Qt breaks lines at "\n" alone; a CR LF pair is one line break.
    QString text = text_;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    if (rotated_) {
        painter.save();
        // The origin moves to the centre of the client rectangle and the text starts there.
        // Rotated text ignores the alignment format and the shadow, and a positive angle turns it
        // counter-clockwise on screen.
        painter.translate(client.left() + client.width() / 2, client.top() + client.height() / 2);
        painter.rotate(-fontDescription_.escapement / 10.0);
        painter.setPen(textColor);
        painter.drawText(QPoint(0, 0), text);  // reference point: start of the baseline
        painter.restore();
        return;
    }
    const int format = TextFormat();
    painter.setPen(textColor);
    painter.drawText(client, format, text);
    if (shadowText_) {
        // The shadow is drawn after the text, so where the two overlap the shadow covers it.
        const int offset = shadowRaised_ ? 1 : -1;
        painter.setPen(shadowColor_);
        painter.drawText(client.translated(offset, offset), format, text);
    }
}

void CColorLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the frame, when one is set
    const QRect client = contentsRect();
    // An empty contents rectangle would give an empty buffer, so nothing is drawn.
    if (client.isEmpty()) {
        return;
    }
    if (transparent_) {
        // Transparent labels paint straight onto the widget, because a buffer copied in would
        // cover what lies behind them.
        QPainter painter(this);
        Draw(painter, client);
        return;
    }
    // Drawn off screen and copied in one piece, so the label never shows half a paint.
    const qreal ratio = devicePixelRatioF();
    // The buffer is sized in device pixels and tagged with the ratio, so drawing in logical
    // coordinates stays sharp on high-density screens.
    QPixmap buffer(client.size() * ratio);
    buffer.setDevicePixelRatio(ratio);
    {
        QPainter painter(&buffer);
        // Draw gets a rectangle at the buffer's origin; the offset of the contents rectangle is
        // applied when the buffer is copied.
        Draw(painter, QRect(QPoint(0, 0), client.size()));
    }
    QPainter screen(this);
    screen.drawPixmap(client.topLeft(), buffer);
}

void CColorLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (notifyParent_) {
            // The object name is read as the control id, and a name that is not a number gives 0.
            emit notifyParent(objectName().toInt(), kNotifyCode);
        } else if (linkKind_ == LinkKind::Web) {
            // A web link opens its explicit target, or else the label's own text; fromUserInput
            // adds a scheme to a bare host name.
            const QString target = linkTarget_.isEmpty() ? text_ : linkTarget_;
            opener_(QUrl::fromUserInput(target));
        } else if (linkKind_ == LinkKind::Mail) {
            opener_(QUrl(QStringLiteral("mailto:") + text_));
        }
    }
    // The base handler runs for every press, whether or not the label acted on it.
    QFrame::mousePressEvent(event);
}

void CColorLabel::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The default background follows palette changes, so a label without its own fill keeps
        // matching the window.
        defaultBackground_ = palette().color(QPalette::Window);
        Redraw();
    }
}
