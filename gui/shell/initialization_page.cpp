#include "initialization_page.h"

#include "dialog_templates.h"
#include "form_builder.h"
#include "string_table.h"

CInitializationPage::CInitializationPage(QWidget* parent) : QWidget(parent) {
    BuildForm(this, IDD_INITIALIZATION,
              {IDC_NOTE, IDC_STATUS, IDC_TOTAL, IDC_SUCCESS, IDC_FAILURE});
    note_ = FindControl<CColorLabel>(this, IDC_NOTE);
    status_ = FindControl<CColorLabel>(this, IDC_STATUS);
    total_ = FindControl<CColorLabel>(this, IDC_TOTAL);
    success_ = FindControl<CColorLabel>(this, IDC_SUCCESS);
    failure_ = FindControl<CColorLabel>(this, IDC_FAILURE);
    progress_ = FindControl<QProgressBar>(this, IDC_PROGRESS);
    start_ = FindControl<QPushButton>(this, IDC_START);
    stop_ = FindControl<QPushButton>(this, IDC_STOP);
    autoBatch_ = FindControl<QCheckBox>(this, IDC_AUTO_BATCH);
    updateCdrom_ = FindControl<QCheckBox>(this, IDC_UPDATE_CDROM);
    pkiInitialize_ = FindControl<QCheckBox>(this, IDC_PKI_INITIALIZE);

    setWindowTitle(LoadResString(115));
    success_->SetForeColor(QColor(0, 0, 255));
    failure_->SetForeColor(QColor(255, 0, 0));
    note_->SetForeColor(QColor(0, 0, 255));
    startRect_ = start_->geometry();
}
