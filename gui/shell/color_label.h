// CColorLabel: a static text label that paints itself, so that its text colour,
// background (solid or gradient), font, border and a few effects (flashing, 3D shadow,
// rotation, web and mail links) can be changed at run time.
#pragma once

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QFrame>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <vector>

class CColorLabel : public QFrame {
    Q_OBJECT
  public:
    enum class LinkKind { None, Web, Mail };
    enum class FlashKind { None, Text, Background };
    enum class Fill { Solid, Gradient };

    // The label's font: the font itself, the text's escapement in tenths of a degree
    // (counter-clockwise) and the character set the face was asked for. Fonts are Unicode
    // here, so the character set is kept for callers but does not change the drawing.
    struct FontDescription {
        QFont font;
        int escapement = 0;
        int charSet = 1;  // default character set
    };

    struct GradientBand {
        QRect rect;
        QColor color;
    };

    // Opens a web or mail target; returns whether the desktop accepted it.
    using UrlOpener = std::function<bool(const QUrl&)>;

    static constexpr int kNotifyCode = 0x8200;
    static constexpr int kFlashPeriodMs = 500;
    static constexpr int kGradientBands = 100;

    // `staticStyle` carries the static control's style bits (SS_CENTER, SS_RIGHT,
    // SS_LEFTNOWORDWRAP, SS_CENTERIMAGE, SS_NOTIFY of dialog_templates.h). The font
    // description is taken from the widget's font at construction (inherited from the
    // parent).
    explicit CColorLabel(QWidget* parent = nullptr, unsigned staticStyle = 0);

    // The setters. Each returns the label so calls can be chained; unless noted they
    // repaint the label (and the part of the parent behind it) before returning.
    CColorLabel& SetBackground(const QColor& color, const QColor& highColor = {},
                               Fill fill = Fill::Solid);
    CColorLabel& SetForeColor(const QColor& color);
    CColorLabel& SetTextById(int stringId);  // text from LoadResString
    CColorLabel& SetLabelText(const QString& text);
    CColorLabel& SetBold(bool on);
    CColorLabel& SetFaceName(const QString& faceName, int charSet);  // at most 31 characters
    CColorLabel& SetUnderline(bool on);
    CColorLabel& SetItalic(bool on);
    CColorLabel& SetPointSize(int points);
    CColorLabel& SetStaticEdge(bool on);    // sunken edge; no repaint
    CColorLabel& SetWindowBorder(bool on);  // plain border; no repaint
    CColorLabel& SetTransparentMode(bool on);
    CColorLabel& SetTextFlashing(bool on);                // 500 ms period; no repaint
    CColorLabel& SetBackgroundFlashing(bool on);          // 500 ms period; no repaint
    CColorLabel& SetWebLink(bool on, bool notifyParent);  // no repaint
    CColorLabel& SetHoverCursor(const QCursor& cursor);   // no repaint
    CColorLabel& SetShadowText(bool on, int direction);   // direction: nonzero raised
    CColorLabel& SetRotation(int angleDegrees, bool rotated);
    CColorLabel& SetShadowColor(const QColor& color);
    CColorLabel& SetFontDescription(const FontDescription& description);
    CColorLabel& SetMailToLink(bool on, bool notifyParent);  // no repaint
    CColorLabel& SetLinkTarget(const QString& target);       // no repaint

    QString Text() const { return text_; }
    QColor ForeColor() const { return foreColor_; }
    const FontDescription& Font() const { return fontDescription_; }
    unsigned StaticStyle() const { return style_; }
    LinkKind Link() const { return linkKind_; }
    FlashKind Flash() const { return flashKind_; }
    bool FlashState() const { return flashState_; }
    bool IsFlashTimerRunning() const { return flashTimer_.isActive(); }

    // Replaces the opener used for web and mail links (default: QDesktopServices).
    void SetUrlOpener(UrlOpener opener) { opener_ = std::move(opener); }

    // The Qt alignment and text flags the label draws its current text with.
    int TextFormat() const;

    // The bands of a left-to-right gradient over `rect` from `from` to `to`: at most
    // `bands` bands, fewer on a narrower rectangle (one per pixel), none on an empty one;
    // the last band reaches the right edge.
    static std::vector<GradientBand> GradientBandsFor(const QRect& rect, const QColor& from,
                                                      const QColor& to, int bands);

  signals:
    // A click while the label notifies its parent instead of opening a link: the
    // control id (the label's object name as a number) and kNotifyCode.
    void notifyParent(int controlId, int code);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void Redraw();
    void NewFont();
    void UpdateFrame();
    void SetNotifyStyle(bool on);
    void StartFlashing(FlashKind kind);
    QColor BackgroundColor() const;
    void Draw(QPainter& painter, const QRect& client);

    QString text_;
    QColor foreColor_;
    QColor shadowColor_{255, 255, 255};
    QColor defaultBackground_;  // the dialog face colour
    bool hasBackgroundBrush_ = false;
    QColor backgroundColor_{0, 0, 0};
    QColor highColor_{0, 0, 0};
    Fill fill_ = Fill::Solid;
    FontDescription fontDescription_;
    QFont drawFont_;
    bool flashState_ = false;
    QTimer flashTimer_{this};
    LinkKind linkKind_ = LinkKind::None;
    bool transparent_ = false;
    bool shadowText_ = false;
    bool shadowRaised_ = false;
    bool notifyParent_ = false;
    bool rotated_ = false;
    FlashKind flashKind_ = FlashKind::None;
    bool staticEdge_ = false;
    bool border_ = false;
    QString linkTarget_;
    unsigned style_;
    UrlOpener opener_;
};
