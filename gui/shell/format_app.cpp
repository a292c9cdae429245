#include "format_app.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

#include "images.h"
#include "main_dialog.h"
#include "string_table.h"

CFormatApp::CFormatApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("kovformat"));
    setWindowIcon(ProgramIcon());
    InstallQtTranslations(*this);
}

void InstallQtTranslations(QApplication& app) {
    if (CurrentResourceLanguage() != ResourceLanguage::SimplifiedChinese) {
        return;  // Qt's texts are English already
    }
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        translator->setParent(&app);  // the application owns it from here
        app.installTranslator(translator.release());
    }
}

int CFormatApp::Run() {
    CMainDialog dialog;
    dialog.exec();  // the result is not used: closing the window ends the program
    return 0;
}
