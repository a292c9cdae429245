// CFormatApp: the application object of kovformat. Run() shows the main window modally
// and returns when it has been closed; the program then ends.
#pragma once

#include <QApplication>

class CFormatApp : public QApplication {
    Q_OBJECT
  public:
    CFormatApp(int& argc, char** argv);

    // Runs the main window; returns the program's exit code (0).
    int Run();
};

// Qt's own texts (the buttons of message boxes, the menus of edit fields) in the language
// of the string table, from Qt's translation files when they are installed; nothing
// happens without them. Call once, after the application object exists.
void InstallQtTranslations(QApplication& app);
