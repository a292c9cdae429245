// kovformat_icon OUTDIR: writes the program icon as PNG files into a hicolor icon theme
// tree (OUTDIR/NxN/apps/kovformat.png), for the desktop menu of an installed kovformat.
// The pictures are the ones the program draws for its own windows.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTextStream>

#include "images.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: kovformat_icon OUTDIR\n";
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int size : {48, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = dir + QStringLiteral("/kovformat.png");
        const QPixmap icon = LoadIconResource(IDR_MAINFRAME, size);
        if (!QDir().mkpath(dir) || icon.isNull() || !icon.save(file, "PNG")) {
            QTextStream(stderr) << "kovformat_icon: cannot write " << file << "\n";
            return 1;
        }
    }
    return 0;
}
