/*
 * Draws the navigation bar as a column of items, each twice the icon size tall, and keeps three
 * pieces of state: the current item (the page on show, set by the owner), the selection (the item
 * under the cursor or pressed), and whether the cursor is over the bar. A mouse move starts a 10
 * ms hover timer that polls the cursor and moves the selection until it leaves; a left press
 * selects, a left release emits navBarSelect. Painting goes through one off-screen pixmap, and
 * each item's frame is derived from those three states by FrameOf.
 */
#include "outlook_bar.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "images.h"

CXTOutlookBar::CXTOutlookBar(int iconSize)
    : iconSize_(iconSize > 0 ? iconSize : style()->pixelMetric(QStyle::PM_LargeIconSize)),
      backColor_(palette().color(QPalette::Dark)),
      textColor_(palette().color(QPalette::Base)),
      cursorSource_([] { return QCursor::pos(); }) {
    // Mouse tracking delivers moves with no button held, which is what starts the hover timer.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);  // as a list box, it takes the focus when clicked
    // Painting covers every pixel; Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    hoverTimer_.setInterval(kHoverPeriodMs);
    connect(&hoverTimer_, &QTimer::timeout, this, &CXTOutlookBar::OnHoverTick);
}

bool CXTOutlookBar::Create(QWidget* parent, const QRect& rect, int id) {
    if (parent == nullptr) {
        return false;
    }
    setParent(parent);
    setGeometry(rect);
    controlId_ = id;
    show();
    return true;
}

// The new index is the count before the append; updateGeometry tells the parent the size hint
// grew, which the pager's viewport filter turns into a new layout.
int CXTOutlookBar::AddItem(int iconId, const QString& caption) {
    const int index = Count();
    items_.push_back(std::make_unique<OutlookBarItem>(
        OutlookBarItem{LoadIconResource(iconId, iconSize_), index, caption}));
    updateGeometry();
    update();
    return index;
}

const OutlookBarItem* CXTOutlookBar::FindItem(int index) const {
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return items_[index].get();
}

// No range check and no repaint here; SwitchPage repaints the bar right after.
int CXTOutlookBar::SetCurrentItem(int index) {
    const int previous = current_;
    current_ = index;
    return previous;
}

// Values outside -1..count-1 become -1. The old item is always repainted, even when unchanged, so
// a press or release that keeps the same selection still redraws its frame.
void CXTOutlookBar::SetCurSel(int index) {
    if (index < -1 || index >= Count()) {
        index = -1;
    }
    const int previous = selection_;
    selection_ = index;
    RepaintItem(previous);
    if (index != previous) {
        RepaintItem(index);
    }
}

void CXTOutlookBar::RepaintItem(int index) {
    if (index >= 0 && index < Count()) {
        repaint(ItemRect(index));
    }
}

// With an icon size of 32 every item is 64 px tall, so item 2 spans y 128 to 191 across the full
// width.
QRect CXTOutlookBar::ItemRect(int index) const {
    return {0, index * ItemHeight(), width(), ItemHeight()};
}

// Centred across the bar, 15 px below the item's top; on an 80 px bar with 32 px icons that puts x
// at 24.
QRect CXTOutlookBar::IconRect(int index) const {
    const QRect r = ItemRect(index);
    return {(r.width() - iconSize_) / 2, r.top() + 15, iconSize_, iconSize_};
}

// Both corners are inclusive, so the band is 14 px narrower than the bar; for 64 px items it runs
// from 52 to 63, only 12 px tall, which is why DrawItem lets text spill out of it.
QRect CXTOutlookBar::CaptionRect(int index) const {
    const QRect r = ItemRect(index);
    return QRect(QPoint(r.left() + 7, r.top() + 52), QPoint(r.right() - 7, r.bottom()));
}

// For 32 px icons on an 80 px bar, item 0 gives left 22, width 36, top 13 and height 37, a frame
// around the icon at y 15.
QRect CXTOutlookBar::FrameRect(int index) const {
    const QRect r = ItemRect(index);
    const int left = (r.width() - iconSize_ - 4) / 2;
    const int top = r.top() + 13;
    const int bottom = r.top() + r.height() - 14;  // exclusive
    return {left, top, iconSize_ + 4, bottom - top};
}

// Only the selected item while hovering can look raised; held down, or already current, it is
// sunken. Other items show sunken only when current.
CXTOutlookBar::Frame CXTOutlookBar::FrameOf(int index) const {
    if (index == selection_ && index >= 0 && hovering_) {
        return buttonDown_ || index == current_ ? Frame::Sunken : Frame::Raised;
    }
    return index == current_ ? Frame::Sunken : Frame::None;
}

// A negative y truncates towards 0 in the division and lands on item 0, so it is flagged outside
// explicitly; a y past the last item clamps to the last item and fails the contains test.
int CXTOutlookBar::ItemFromPoint(QPoint point, bool* outside) const {
    if (Count() == 0) {
        *outside = true;
        return -1;
    }
    const int index = std::clamp(point.y() / ItemHeight(), 0, Count() - 1);
    *outside = point.y() < 0 || !ItemRect(index).contains(point);
    return index;
}

QSize CXTOutlookBar::sizeHint() const {
    return {iconSize_ * 2, Count() * ItemHeight()};
}

// The window rectangle is mapped to global coordinates to compare it with the cursor. While
// inside, the item comes from the last move's local position. Once the cursor leaves, the
// selection is kept if the button is held, so a later release still reports it, and the timer
// stops until the next move.
void CXTOutlookBar::OnHoverTick() {
    const QRect window(mapToGlobal(QPoint(0, 0)), size());
    if (window.contains(cursorSource_())) {
        hovering_ = true;
        bool outside = true;
        const int item = ItemFromPoint(lastPoint_, &outside);
        if (item != selection_ && !outside) {
            SetCurSel(item);
        }
        return;
    }
    hovering_ = false;
    if (!buttonDown_) {
        SetCurSel(-1);
    }
    hoverTimer_.stop();
}

void CXTOutlookBar::mouseMoveEvent(QMouseEvent* event) {
    lastPoint_ = event->position().toPoint();
    // start restarts a running timer, so ticks keep coming while the mouse moves.
    hoverTimer_.start();
    QWidget::mouseMoveEvent(event);
}

void CXTOutlookBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    buttonDown_ = true;
    // As a list box does, the press selects the item under the cursor; the selection is
    // then drawn pressed.
    bool outside = true;
    const int item = ItemFromPoint(event->position().toPoint(), &outside);
    // A press outside every item keeps the present selection instead of clearing it.
    SetCurSel(outside ? selection_ : item);
}

void CXTOutlookBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    buttonDown_ = false;
    const int index = selection_;
    // Re-selecting the same index repaints it, switching its frame from the held look now that
    // buttonDown_ is false.
    SetCurSel(index);
    // May report -1 when nothing was selected; the owner's handler runs inside this emit.
    emit navBarSelect(index, controlId_);
}

void CXTOutlookBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void CXTOutlookBar::paintEvent(QPaintEvent* /*event*/) {
    // One off-screen picture per paint, copied in one piece: no flicker while the hover
    // timer moves the selection every 10 ms.
    const qreal ratio = devicePixelRatioF();
    // The pixmap is scaled by the device pixel ratio so drawing stays sharp on high-density
    // screens; the fill leaves the area below the last item in the bar colour.
    QPixmap buffer(size() * ratio);
    buffer.setDevicePixelRatio(ratio);
    buffer.fill(backColor_);
    {
        QPainter painter(&buffer);
        painter.setFont(font());
        for (int i = 0; i < Count(); ++i) {
            // Items lying wholly below the widget's height are skipped.
            if (ItemRect(i).intersects(rect())) {
                DrawItem(painter, i);
            }
        }
    }
    QPainter screen(this);
    screen.drawPixmap(0, 0, buffer);
}

void CXTOutlookBar::DrawItem(QPainter& painter, int index) const {
    const OutlookBarItem& item = *items_[index];
    const QRect r = ItemRect(index);
    painter.save();
    painter.fillRect(r, backColor_);
    if (!item.icon.isNull()) {
        painter.drawPixmap(IconRect(index).topLeft(), item.icon);
    }
    const QRect caption = CaptionRect(index);
    const QString text =
        painter.fontMetrics().elidedText(item.caption, Qt::ElideRight, caption.width());
    painter.setPen(textColor_);
    // The caption band is narrower than a line of text; the text is centred on it and
    // allowed to reach above and below.
    painter.drawText(caption, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
    DrawEdge(painter, FrameRect(index), FrameOf(index));
    painter.restore();
}

void CXTOutlookBar::DrawEdge(QPainter& painter, const QRect& rect, Frame frame) const {
    if (frame == Frame::None) {
        return;
    }
    // Raised: light top and left, dark bottom and right; sunken the reverse.
    const QColor light = palette().color(QPalette::Light);
    // Sunken frames use the palette's Dark shade rather than Shadow for their dark edges.
    const QColor dark = frame == Frame::Raised ? palette().color(QPalette::Shadow)
                                               : palette().color(QPalette::Dark);
    const QColor topLeft = frame == Frame::Raised ? light : dark;
    const QColor bottomRight = frame == Frame::Raised ? dark : light;
    const int l = rect.left();
    const int t = rect.top();
    // Right and bottom are the last pixels inside the rectangle; for left 22 and width 36, r is
    // 57.
    const int r = rect.left() + rect.width() - 1;
    const int b = rect.top() + rect.height() - 1;
    painter.setPen(topLeft);
    painter.drawLine(l, t, r, t);
    painter.drawLine(l, t, l, b);
    painter.setPen(bottomRight);
    painter.drawLine(l, b, r, b);
    painter.drawLine(r, t, r, b);
}
