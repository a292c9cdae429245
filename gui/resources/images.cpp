/*
 * Draws the program's icons with QPainter on a 32-unit grid scaled to the requested pixel size,
 * and draws the separator bitmap directly in pixels. LoadIconResource picks a badge function by
 * resource id, then paints the shared token picture with that badge over it. ProgramIcon gathers
 * several sizes of the main icon into one QIcon.
 */
#include "images.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// All pictures are drawn on a 32 × 32 grid and scaled.
constexpr double kGrid = 32.0;

// A USB token standing upright: metal connector on top, blue body with a status light.
void DrawToken(QPainter& p) {
    p.setPen(QPen(QColor(60, 64, 72), 0.8));
    QLinearGradient metal(10, 0, 22, 0);
    metal.setColorAt(0, QColor(170, 176, 186));
    metal.setColorAt(0.5, QColor(236, 238, 242));
    metal.setColorAt(1, QColor(160, 166, 176));
    p.setBrush(metal);
    p.drawRect(QRectF(11.5, 1.5, 9, 9));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 74, 82));
    p.drawRect(QRectF(13.5, 4, 2, 2));
    p.drawRect(QRectF(16.5, 4, 2, 2));

    QLinearGradient body(8, 0, 24, 0);
    body.setColorAt(0, QColor(40, 92, 170));
    body.setColorAt(1, QColor(22, 52, 104));
    p.setPen(QPen(QColor(14, 32, 66), 0.8));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(8.5, 10, 15, 20.5), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawRoundedRect(QRectF(10, 11.5, 4, 17), 2, 2);
    p.setBrush(QColor(90, 230, 120));
    p.drawEllipse(QPointF(16, 26.5), 1.3, 1.3);
}

// A round badge in the lower right corner.
void DrawBadge(QPainter& p, const QColor& fill) {
    p.setPen(QPen(Qt::white, 1.2));
    p.setBrush(fill);
    p.drawEllipse(QPointF(24, 24), 7, 7);
}

void DrawCheckBadge(QPainter& p) {
    DrawBadge(p, QColor(232, 128, 24));
    QPainterPath tick;
    tick.moveTo(20.5, 24.2);
    tick.lineTo(23.2, 27);
    tick.lineTo(27.8, 21);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

void DrawRefreshBadge(QPainter& p) {
    DrawBadge(p, QColor(36, 150, 64));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt's arc angles are in sixteenths of a degree: the arc starts at 100 degrees and sweeps 260
    // degrees counter-clockwise, leaving a 100-degree gap for the arrow head.
    p.drawArc(QRectF(20, 20, 8, 8), 100 * 16, 260 * 16);
    QPainterPath head;  // arrow head at the arc's open end, pointing clockwise
    head.moveTo(22.6, 17.8);
    head.lineTo(26.2, 20.2);
    head.lineTo(22.4, 22.4);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(head);
}

void DrawInfoBadge(QPainter& p) {
    DrawBadge(p, QColor(30, 110, 220));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(24, 20.6), 1.2, 1.2);
    p.drawRoundedRect(QRectF(22.9, 22.6, 2.2, 6), 0.6, 0.6);
}

// Four small squares: many tokens at once.
void DrawStationBadge(QPainter& p) {
    DrawBadge(p, QColor(128, 64, 176));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Two x offsets times two y offsets give the four squares of a 2 × 2 grid inside the badge
    // circle.
    for (const double x : {20.6, 24.4}) {
        for (const double y : {20.6, 24.4}) {
            p.drawRect(QRectF(x, y, 3, 3));
        }
    }
}

}  // namespace

QPixmap LoadIconResource(int id, int size) {
    // The badge is chosen before any pixmap exists, so an unknown id returns a null pixmap without
    // painting anything.
    void (*badge)(QPainter&) = nullptr;
    switch (id) {
        case IDR_MAINFRAME:
            badge = DrawCheckBadge;
            break;
        case IDI_NAV_INITIALIZE:
            badge = DrawRefreshBadge;
            break;
        case IDI_NAV_INFORMATION:
            badge = DrawInfoBadge;
            break;
        case IDI_NAV_STATION:
            badge = DrawStationBadge;
            break;
        default:
            return {};
    }
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling maps grid coordinates onto the pixmap: at size 16 one grid unit is half a pixel, at
    // 64 two pixels, so the drawing functions never see the real size.
    p.scale(size / kGrid, size / kGrid);
    // The token is painted first and the badge after it, so the badge covers the token's lower
    // right corner.
    DrawToken(p);
    badge(p);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        icon.addPixmap(LoadIconResource(IDR_MAINFRAME, size));
    }
    return icon;
}

QPixmap SeparatorBitmap(int width, int height) {
    // The bitmap is at least one pixel wide and two high, so both lines fit even when a caller
    // asks for zero height.
    QPixmap pixmap(qMax(width, 1), qMax(height, 2));
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QColor(160, 160, 160));
    // The grey shadow line goes on row 0 and the white highlight on row 1; any further rows stay
    // transparent however tall the bitmap is.
    p.drawLine(0, 0, pixmap.width() - 1, 0);
    p.setPen(QColor(255, 255, 255));
    p.drawLine(0, 1, pixmap.width() - 1, 1);
    return pixmap;
}
