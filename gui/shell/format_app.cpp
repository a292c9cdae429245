#include "format_app.h"

#include "images.h"
#include "main_dialog.h"

CFormatApp::CFormatApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("kovformat"));
    setWindowIcon(ProgramIcon());
}

int CFormatApp::Run() {
    CMainDialog dialog;
    dialog.exec();  // the result is not used: closing the window ends the program
    return 0;
}
