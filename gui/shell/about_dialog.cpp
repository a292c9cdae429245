/*
 * Builds the About box from form 100 and fixes its size to the built layout. It puts the build's
 * version into the first line's text, and the control with id 1 closes the box through accept.
 */
#include "about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "dialog_templates.h"
#include "form_builder.h"
#include "images.h"
#include "kov_version.h"
#include "string_table.h"

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
    BuildForm(this, IDD_ABOUTBOX);
    setFixedSize(size());
    setWindowTitle(LoadFormString(IDD_ABOUTBOX, QStringLiteral("caption")));
    setWindowIcon(ProgramIcon());
    // The first line names the program; its "%1" is the build's version.
    auto* line1 = findChild<QLabel*>(QStringLiteral("line1"));
    line1->setText(line1->text().arg(QString::fromLatin1(kov::kVersion)));
    connect(FindControl<QPushButton>(this, 1), &QPushButton::clicked, this, &QDialog::accept);
}
