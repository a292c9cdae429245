// The program's pictures, drawn at run time: the program icon, the three navigation icons
// and the separator bitmap. Nothing is loaded from image files, so they stay sharp at any
// size the desktop asks for.
#pragma once

#include <QIcon>
#include <QPixmap>

// Resource ids of the pictures.
inline constexpr int IDR_MAINFRAME = 128;        // program icon
inline constexpr int IDI_NAV_INITIALIZE = 132;   // navigation item "Initialization"
inline constexpr int IDI_NAV_STATION = 133;      // navigation item "Station"
inline constexpr int IDB_SEPARATOR = 135;        // separator line of the pages
inline constexpr int IDI_NAV_INFORMATION = 138;  // navigation item "Get Information"

// Icon resource `id` drawn at `size` × `size` pixels; a null pixmap for an unknown id.
QPixmap LoadIconResource(int id, int size);

// The program icon in the sizes a desktop asks for (16, 24, 32, 48, 64, 128).
QIcon ProgramIcon();

// The separator bitmap stretched to `width` × `height`: an etched line, a shadow line
// above a highlight line.
QPixmap SeparatorBitmap(int width, int height);
