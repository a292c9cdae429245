/*
 * Hosts one child inside a viewport widget and lays it out again whenever the pager is resized,
 * the child or button size is set, the scroll position moves or the child's size hint changes.
 * When the child's hinted height exceeds the pager's, the viewport shrinks by a button strip at
 * each end and the child sits at minus the scroll position inside it; otherwise it fills the
 * pager. Pressing a strip scrolls 8 px at once and again every 50 ms until release.
 */
#include "pager_ctrl.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <algorithm>

CXTPagerCtrl::CXTPagerCtrl() {
    // A child whose size hint changes (an item added to the bar) asks its parent, the
    // viewport, for a new layout.
    viewport_.installEventFilter(this);
}

bool CXTPagerCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &viewport_ && event->type() == QEvent::LayoutRequest) {
        Layout();
    }
    // The base filter's result is passed on, so the layout request still reaches the viewport.
    return QWidget::eventFilter(watched, event);
}

bool CXTPagerCtrl::Create(QWidget* parent, const QRect& rect, int id) {
    if (parent == nullptr) {
        return false;
    }
    setParent(parent);
    setGeometry(rect);
    controlId_ = id;
    scrollTimer_.setInterval(kScrollPeriodMs);
    // The timer is only connected here, so held-button scrolling needs Create to have run.
    connect(&scrollTimer_, &QTimer::timeout, this,
            [this] { ScrollTo(position_ + direction_ * kScrollStep); });
    show();
    return true;
}

void CXTPagerCtrl::SetChild(QWidget* child) {
    child_ = child;
    if (child_ != nullptr) {
        child_->setParent(&viewport_);
        child_->show();
    }
    Layout();
}

void CXTPagerCtrl::SetButtonSize(int pixels) {
    buttonSize_ = std::max(pixels, 1);
    Layout();
}

bool CXTPagerCtrl::Scrollable() const {
    // Compared against the whole pager height, not the viewport between the strips.
    return child_ != nullptr && child_->sizeHint().height() > height();
}

int CXTPagerCtrl::ScrollRange() const {
    if (!Scrollable()) {
        return 0;
    }
    // Example: a 300 px hint in a 200 px pager with 5 px buttons leaves a 190 px viewport, so the
    // range is 110.
    return std::max(0, child_->sizeHint().height() - (height() - 2 * buttonSize_));
}

void CXTPagerCtrl::ScrollTo(int position) {
    position_ = std::clamp(position, 0, ScrollRange());
    Layout();
}

void CXTPagerCtrl::Layout() {
    // A child that fits fills the frame; a taller one keeps its height and scrolls
    // between the two buttons.
    const int inset = Scrollable() ? buttonSize_ : 0;
    viewport_.setGeometry(0, inset, width(), std::max(0, height() - 2 * inset));
    if (child_ != nullptr) {
        // Re-clamped because a resize or a smaller child can shrink the range below the old
        // position.
        position_ = std::clamp(position_, 0, ScrollRange());
        const int childHeight = std::max(viewport_.height(), child_->sizeHint().height());
        child_->setGeometry(0, -position_, width(), childHeight);
    }
    update();
}

void CXTPagerCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Layout();
}

void CXTPagerCtrl::paintEvent(QPaintEvent* /*event*/) {
    if (!Scrollable()) {
        return;
    }
    // Each button: a strip with a small arrow, greyed arrow when that end is reached.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor strip = palette().color(QPalette::Button);
    const QColor active = palette().color(QPalette::ButtonText);
    const QColor inactive = palette().color(QPalette::Mid);
    const int mid = width() / 2;
    const int h = buttonSize_;
    const int bottomTop = height() - h;
    painter.fillRect(0, 0, width(), h, strip);
    painter.fillRect(0, bottomTop, width(), h, strip);
    painter.setBrush(position_ > 0 ? active : inactive);
    painter.drawPolygon(QPolygon({QPoint(mid - h, h - 1), QPoint(mid + h, h - 1), QPoint(mid, 0)}));
    painter.setBrush(position_ < ScrollRange() ? active : inactive);
    painter.drawPolygon(QPolygon(
        {QPoint(mid - h, bottomTop), QPoint(mid + h, bottomTop), QPoint(mid, height() - 1)}));
}

void CXTPagerCtrl::mousePressEvent(QMouseEvent* event) {
    const int y = event->position().toPoint().y();
    // Top strip scrolls up, bottom strip down, a press between them does nothing.
    direction_ = y < buttonSize_ ? -1 : (y >= height() - buttonSize_ ? 1 : 0);
    if (direction_ != 0 && ScrollRange() > 0) {
        // ScrollTo clamps, so holding a strip at its end leaves the position unchanged while the
        // timer keeps firing.
        ScrollTo(position_ + direction_ * kScrollStep);
        scrollTimer_.start();
    }
}

void CXTPagerCtrl::mouseReleaseEvent(QMouseEvent* /*event*/) {
    scrollTimer_.stop();
    direction_ = 0;
}
