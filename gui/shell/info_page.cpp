/*
 * Builds the information page from form IDD_INFO and fills its ten read-only fields from a single
 * blocking token query on each button click. A failed query leaves the fields as they were and
 * shows the result's message if it has one. Every non-spontaneous show or hide clears the fields
 * and puts the focus back on the button.
 */
#include "info_page.h"

#include <QHideEvent>
#include <QKeyEvent>
#include <QShowEvent>

#include "dialog_templates.h"
#include "error_message.h"
#include "form_builder.h"
#include "string_table.h"
#include "token_info_reader.h"

CInfoPage::CInfoPage(QWidget* parent, kov::platform::Platform platform)
    : QWidget(parent), platform_(platform) {
    BuildForm(this, IDD_INFO);
    button_ = FindControl<QPushButton>(this, IDC_GET_INFORMATION);
    // fields_ follows the order of kFieldIds, and the values array in OnGetInformation must keep
    // that same order.
    for (std::size_t i = 0; i < kFieldIds.size(); ++i) {
        fields_[i] = FindControl<QLineEdit>(this, kFieldIds[i]);
    }
    setWindowTitle(LoadResString(115));
    connect(button_, &QPushButton::clicked, this, &CInfoPage::OnGetInformation);
}

void CInfoPage::OnGetInformation() {
    const kov::batch::InfoQueryResult result = kov::batch::QueryTokenInformation(platform_);
    if (result.status != kov::batch::InfoStatus::Success) {
        // A message id of zero means this status shows nothing.
        if (const int message = result.MessageId(); message != 0) {
            ShowErrorMessage(this, message);
        }
        return;  // the fields keep what they showed
    }
    const kov::batch::TokenInformation& info = result.info;
    // In the order of kFieldIds.
    const std::array<const std::string*, 10> values{
        &info.serialNumber,       &info.cosVersion,           &info.customerNumber,
        &info.publicSize,         &info.privateSize,          &info.rsaKeyPairCount,
        &info.maxAdminPinRetry,   &info.currentAdminPinRetry, &info.maxUserPinRetry,
        &info.currentUserPinRetry};
    // The ten fields are written one after another in a single pass, only after success, so they
    // never hold a mix of old and new values.
    for (std::size_t i = 0; i < values.size(); ++i) {
        fields_[i]->setText(QString::fromStdString(*values[i]));
    }
}

void CInfoPage::ClearFields() {
    for (QLineEdit* field : fields_) {
        field->clear();
    }
    button_->setFocus();
}

// Only switching pages empties the fields: minimising and restoring the main window
// (spontaneous events from the window system) leave what the operator read.
void CInfoPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        ClearFields();
    }
}

void CInfoPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        ClearFields();
    }
}

void CInfoPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // Accepting the key stops Return, Enter and Escape from reaching the parent, so on
            // this page they do nothing.
            event->accept();  // the page's default and cancel actions are empty
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}
