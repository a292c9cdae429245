// CXTPagerCtrl: the scrolling frame around the navigation bar. It sizes its one child to
// its own width; when the child is taller than the frame, scroll buttons of the set size
// appear at the top and bottom edges and move the child while they are held.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class CXTPagerCtrl : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kScrollStep = 8;
    static constexpr int kScrollPeriodMs = 50;

    CXTPagerCtrl();

    // Places the pager into `parent` at `rect` with control id `id` and shows it.
    // Returns false when `parent` is null.
    bool Create(QWidget* parent, const QRect& rect, int id);

    // Makes `child` the scrolled window (it is reparented to the pager).
    void SetChild(QWidget* child);
    // Height of each scroll button in pixels.
    void SetButtonSize(int pixels);

    int ControlId() const { return controlId_; }
    int ButtonSize() const { return buttonSize_; }
    int ScrollPosition() const { return position_; }
    // How far the child can be scrolled (0 when it fits).
    int ScrollRange() const;
    void ScrollTo(int position);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void Layout();
    bool Scrollable() const;

    QWidget viewport_{this};  // the area between the buttons; clips the child
    QPointer<QWidget> child_;
    int controlId_ = 0;
    int buttonSize_ = 12;
    int position_ = 0;
    int direction_ = 0;  // -1 up, +1 down while a scroll button is held
    QTimer scrollTimer_;
};
