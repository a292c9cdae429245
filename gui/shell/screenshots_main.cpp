// kovformat_screenshots OUTDIR [PREFIX]: renders the main window with each page shown,
// and the About box, to PNG files in OUTDIR (PREFIX-init.png, PREFIX-info.png,
// PREFIX-about.png; PREFIX defaults to "kovformat"). The language follows the locale
// (LANG) or KOVFORMAT_LANG, as in the program itself. Exit code 0 when every file was
// written, 1 otherwise.
#include <QApplication>
#include <QDir>
#include <QTextStream>

#include "about_dialog.h"
#include "images.h"
#include "main_dialog.h"

namespace {

bool Save(QWidget& widget, const QString& path) {
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    QTextStream(ok ? stdout : stderr) << (ok ? "wrote " : "could not write ") << path << '\n';
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setWindowIcon(ProgramIcon());
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: kovformat_screenshots OUTDIR [PREFIX]\n";
        return 2;
    }
    const QDir out(args[1]);
    const QString prefix = args.size() > 2 ? args[2] : QStringLiteral("kovformat");

    CMainDialog dialog;
    dialog.show();
    bool ok = true;
    dialog.SwitchPage(0);
    ok &= Save(dialog, out.filePath(prefix + QStringLiteral("-init.png")));
    dialog.SwitchPage(1);
    ok &= Save(dialog, out.filePath(prefix + QStringLiteral("-info.png")));

    CAboutDialog about(&dialog);
    about.show();
    ok &= Save(about, out.filePath(prefix + QStringLiteral("-about.png")));
    return ok ? 0 : 1;
}
