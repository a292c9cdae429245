#include "about_dialog.h"

#include <QPushButton>

#include "dialog_templates.h"
#include "form_builder.h"
#include "images.h"
#include "string_table.h"

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
    BuildForm(this, IDD_ABOUTBOX);
    setFixedSize(size());
    setWindowTitle(LoadFormString(IDD_ABOUTBOX, QStringLiteral("caption")));
    setWindowIcon(ProgramIcon());
    connect(FindControl<QPushButton>(this, 1), &QPushButton::clicked, this, &QDialog::accept);
}
