// CAboutDialog: the About box (form 100): program icon, name and the build's version
// (kov_version.h), two lines on the developer and the maker, and OK.
#pragma once

#include <QDialog>

class CAboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDialog(QWidget* parent = nullptr);
};
