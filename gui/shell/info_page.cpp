#include "info_page.h"

#include <QKeyEvent>

#include "dialog_templates.h"
#include "form_builder.h"
#include "string_table.h"

CInfoPage::CInfoPage(QWidget* parent) : QWidget(parent) {
    BuildForm(this, IDD_INFO);
    button_ = FindControl<QPushButton>(this, IDC_GET_INFORMATION);
    for (std::size_t i = 0; i < kFieldIds.size(); ++i) {
        fields_[i] = FindControl<QLineEdit>(this, kFieldIds[i]);
    }
    setWindowTitle(LoadResString(115));
}

void CInfoPage::ClearFields() {
    for (QLineEdit* field : fields_) {
        field->clear();
    }
    button_->setFocus();
}

void CInfoPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ClearFields();
}

void CInfoPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ClearFields();
}

void CInfoPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();  // the page's default and cancel actions are empty
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}
