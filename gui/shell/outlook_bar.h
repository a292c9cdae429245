// CXTOutlookBar: the navigation bar, a column of large icons with captions. The item
// under the cursor is highlighted by a short hover timer, a held button shows the item
// pressed, the item of the page on show keeps a sunken frame, and releasing the button
// reports the selected item to the owner.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

struct OutlookBarItem {
    QPixmap icon;  // null when the icon resource could not be loaded
    int index;
    QString caption;
};

class CXTOutlookBar : public QWidget {
    Q_OBJECT
  public:
    enum class Frame { None, Raised, Sunken };

    static constexpr int kHoverPeriodMs = 10;

    // `iconSize`: the size item icons are loaded and laid out at; by default the
    // desktop's large-icon size.
    explicit CXTOutlookBar(int iconSize = 0);

    // Colours; set them before Create, as the owner does.
    void SetBackColor(const QColor& color) { backColor_ = color; }
    void SetTextColor(const QColor& color) { textColor_ = color; }

    // Places the bar into `parent` at `rect` with control id `id` and shows it.
    // Returns false when `parent` is null.
    bool Create(QWidget* parent, const QRect& rect, int id);

    // Appends an item with icon resource `iconId` and `caption`; returns its index.
    int AddItem(int iconId, const QString& caption);
    // The item at `index`, or nullptr outside 0 ≤ index < count.
    const OutlookBarItem* FindItem(int index) const;
    int Count() const { return static_cast<int>(items_.size()); }

    // The item whose page is shown. Does not repaint; the owner repaints.
    int SetCurrentItem(int index);
    int CurrentItem() const { return current_; }

    // The list selection (-1 none); selecting repaints the items concerned.
    int CurSel() const { return selection_; }
    void SetCurSel(int index);

    int ControlId() const { return controlId_; }
    int IconSize() const { return iconSize_; }
    int ItemHeight() const { return 2 * iconSize_; }
    bool IsHovering() const { return hovering_; }
    bool IsHoverTimerRunning() const { return hoverTimer_.isActive(); }

    // Geometry of item `index` in bar coordinates.
    QRect ItemRect(int index) const;
    QRect IconRect(int index) const;
    QRect CaptionRect(int index) const;
    QRect FrameRect(int index) const;
    // The frame item `index` is drawn with in the current state.
    Frame FrameOf(int index) const;

    // The item nearest to `point`; `outside` tells whether the point lies in no item.
    // -1 when the bar has no items.
    int ItemFromPoint(QPoint point, bool* outside) const;

    // Where the hover timer asks for the cursor (global coordinates); QCursor::pos by
    // default. Tests put a scripted cursor here.
    void SetCursorSource(std::function<QPoint()> source) { cursorSource_ = std::move(source); }

    QSize sizeHint() const override;

  signals:
    // The left button was released over the bar: the selected item (-1 when none) and
    // the bar's control id. Connected directly, so the owner handles it before the bar
    // goes on.
    void navBarSelect(int index, int controlId);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void OnHoverTick();
    void DrawItem(QPainter& painter, int index) const;
    void DrawEdge(QPainter& painter, const QRect& rect, Frame frame) const;
    void RepaintItem(int index);

    int iconSize_;
    int current_ = -1;
    int selection_ = -1;
    bool hovering_ = true;
    bool buttonDown_ = false;
    QPoint lastPoint_;
    QColor backColor_;
    QColor textColor_;
    int controlId_ = 0;
    std::vector<std::unique_ptr<OutlookBarItem>> items_;
    QTimer hoverTimer_{this};
    std::function<QPoint()> cursorSource_;
};
