#include "initialization_page.h"

#include <QShowEvent>

#include <algorithm>
#include <utility>

#include "dialog_templates.h"
#include "error_message.h"
#include "form_builder.h"
#include "kov_version.h"
#include "run_presenting.h"
#include "store_recorder.h"
#include "string_table.h"

namespace {

using kov::batch::BatchCounts;
using kov::batch::StatusColour;
using kov::config::SettingsSection;

// The buttons are arranged on the first call of the program run only.
bool buttonsArranged = false;

}  // namespace

CInitializationPage::CInitializationPage(QWidget* parent, kov::platform::Platform platform)
    : QWidget(parent),
      settings_(platform.host),
      runner_(policy_, kov::batch::ParamsFromToolSettings(settings_), platform) {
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
    success_->SetForeColor(run_presenting::kBlue);
    failure_->SetForeColor(run_presenting::kRed);
    note_->SetForeColor(run_presenting::kBlue);
    startRect_ = start_->geometry();
    progress_->setRange(0, 100);
    progress_->setValue(0);

    // Clicks only: boxes set by the program (showing the flags) do not run the handlers.
    connect(start_, &QPushButton::clicked, this, &CInitializationPage::OnStart);
    connect(stop_, &QPushButton::clicked, this, &CInitializationPage::OnStop);
    connect(autoBatch_, &QCheckBox::clicked, this, &CInitializationPage::ArrangeButtons);
    connect(updateCdrom_, &QCheckBox::clicked, this, &CInitializationPage::OnUpdateCdromClicked);
    connect(pkiInitialize_, &QCheckBox::clicked, this,
            &CInitializationPage::OnPkiInitializeClicked);
    operationTimer_.setInterval(kov::batch::kOperationTimerPeriodMs);
    connect(&operationTimer_, &QTimer::timeout, this,
            [this] { OnTimer(kov::batch::kOperationTimerId); });
    runner_.SetRecorderOpener(
        [this](const kov::batch::BatchOperations& operations) { return OpenRecorder(operations); });
}

CInitializationPage::~CInitializationPage() {
    OnDestroy();
}

void CInitializationPage::SetSettingsFile(const std::string& iniPath) {
    settings_ = kov::config::ToolSettings(iniPath);
}

void CInitializationPage::ForgetButtonArrangement() {
    buttonsArranged = false;
}

// --- handlers ---------------------------------------------------------------------------

void CInitializationPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Minimising and restoring the window are not the page being shown or hidden.
    if (!event->spontaneous()) {
        OnShowWindow(true);
    }
}

void CInitializationPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        OnShowWindow(false);
    }
}

void CInitializationPage::OnShowWindow(bool shown) {
    kov::config::SettingValues& flags = settings_.Values();
    if (!shown) {
        flags.autoBatch = false;
        runner_.OnPageHidden();  // a running worker ends after its current step
        return;
    }
    runner_.OnPageShown();  // counts to 0, status line black with string 107
    ShowFlags();
    if (!LoadSection(SettingsSection::FormatOptions)) {
        return;
    }
    ShowFlags();
    // At once, not only once every section has loaded: a worker still waiting for the next
    // token keeps going with BatchFormat true even when a later section fails.
    runner_.SetAutoBatch(flags.autoBatch);
    if (flags.pkiFormat && !LoadSection(SettingsSection::PkiParameters)) {
        return;
    }
    if (flags.updateIso && !LoadSection(SettingsSection::IsoFileOptions)) {
        return;
    }
    ArrangeButtons();
}

void CInitializationPage::OnStart() {
    TakeCheckBoxes();
    const kov::config::SettingValues& flags = settings_.Values();
    const kov::batch::StartResult result =
        runner_.OnStart({flags.autoBatch, flags.updateIso, flags.pkiFormat});
    // Every other refusal (no operation chosen, worker busy, engine missing or not
    // initialised) leaves the page as it is, without a message.
    if (result == kov::batch::StartResult::SettingsInvalid) {
        ShowErrorMessage(this, kov::batch::IDS_CONFIG_FAILED);
    } else if (result == kov::batch::StartResult::RecordsUnavailable) {
        ShowErrorMessage(this, kov::batch::IDS_RECORDS_UNAVAILABLE);
    }
}

std::unique_ptr<kov::batch::RunRecorder> CInitializationPage::OpenRecorder(
    const kov::batch::BatchOperations& operations) const {
    return kov::batch::OpenSettingsRecorder(settings_, operations, kov::kVersion);
}

void CInitializationPage::OnStop() {
    settings_.Values().autoBatch = false;
    runner_.OnStop();  // status 107, options enabled; a waiting worker ends at its next event
}

void CInitializationPage::ArrangeButtons() {
    TakeCheckBoxes();
    if (buttonsArranged) {
        return;  // later changes of the box change the run, not the buttons
    }
    buttonsArranged = true;
    status_->SetLabelText(LoadResString(kov::batch::IDS_INSERT_AND_START));
    if (settings_.Values().autoBatch) {
        stop_->show();
        start_->setGeometry(startRect_);
        start_->update();
        start_->setEnabled(true);
        stop_->setEnabled(false);
    } else {
        // Without auto-batch there is nothing to stop: Start takes Stop's place.
        start_->setGeometry(stop_->geometry());
        stop_->hide();
    }
}

void CInitializationPage::OnUpdateCdromClicked() {
    TakeCheckBoxes();
    // A failed load leaves the box ticked; the run then uses whatever values were read.
    if (settings_.Values().updateIso) {
        LoadSection(SettingsSection::IsoFileOptions);
    }
}

void CInitializationPage::OnPkiInitializeClicked() {
    TakeCheckBoxes();
    if (settings_.Values().pkiFormat) {
        LoadSection(SettingsSection::PkiParameters);
    }
}

void CInitializationPage::OnTimer(int timerId) {
    if (timerId != kov::batch::kOperationTimerId) {
        return;
    }
    // A step past the end starts over from the beginning of the range, keeping the
    // overshoot, so a long operation cycles the bar.
    const int minimum = progress_->minimum();
    const int span = progress_->maximum() - minimum;
    int position = progress_->value() + progressStep_;
    if (position > progress_->maximum() && span > 0) {
        position = (position - minimum) % span + minimum;
    }
    progress_->setValue(std::min(position, progress_->maximum()));
}

void CInitializationPage::OnDestroy() {
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    operationTimer_.stop();
    // The runner stops its worker (the engine is finalised), waits a second and frees the
    // engine; it makes no presenter call afterwards.
    runner_.OnDestroy();
}

void CInitializationPage::TakeCheckBoxes() {
    kov::config::SettingValues& flags = settings_.Values();
    flags.autoBatch = autoBatch_->isChecked();
    flags.updateIso = updateCdrom_->isChecked();
    flags.pkiFormat = pkiInitialize_->isChecked();
    runner_.SetAutoBatch(flags.autoBatch);
}

void CInitializationPage::ShowFlags() {
    const kov::config::SettingValues& flags = settings_.Values();
    autoBatch_->setChecked(flags.autoBatch);
    updateCdrom_->setChecked(flags.updateIso);
    pkiInitialize_->setChecked(flags.pkiFormat);
}

bool CInitializationPage::LoadSection(SettingsSection section) {
    if (settings_.LoadSettings(section)) {
        return true;
    }
    ShowErrorMessage(this, kov::batch::IDS_CONFIG_FAILED);
    return false;
}

// --- presenter --------------------------------------------------------------------------

void CInitializationPage::ShowStatus(int stringId, StatusColour colour) {
    ShowStatusText(LoadResString(stringId), colour);
}

void CInitializationPage::ShowStatusWith(int stringId, StatusColour colour,
                                         const std::vector<std::string>& arguments) {
    ShowStatusText(LoadResStringWith(stringId, arguments), colour);
}

void CInitializationPage::ShowStatusText(const QString& text, StatusColour colour) {
    run_presenting::Post(this, [this, text, colour] {
        run_presenting::SetStatusColour(*status_, colour);
        status_->SetLabelText(text);
    });
}

void CInitializationPage::ShowCounts(const BatchCounts& counts) {
    run_presenting::Post(this, [this, counts] {
        run_presenting::ShowCountLabels(*total_, *success_, *failure_, counts.total, counts.success,
                                        counts.failure);
    });
}

void CInitializationPage::SetProgressRange(int maximum, int step) {
    run_presenting::Post(this, [this, maximum, step] {
        // The position stays where it is (clamped into the range by the control).
        const int position = progress_->value();
        progress_->setRange(0, maximum);
        progress_->setValue(std::clamp(position, 0, maximum));
        progressStep_ = step;
    });
}

void CInitializationPage::SetProgressPosition(int position) {
    run_presenting::Post(this, [this, position] { progress_->setValue(position); });
}

void CInitializationPage::StartOperationTimer() {
    run_presenting::Post(this, [this] { operationTimer_.start(); });
}

void CInitializationPage::StopOperationTimer() {
    run_presenting::Post(this, [this] { operationTimer_.stop(); });
}

void CInitializationPage::SetOptionsEnabled(bool enabled) {
    run_presenting::Post(this, [this, enabled] {
        autoBatch_->setEnabled(enabled);
        updateCdrom_->setEnabled(enabled);
        pkiInitialize_->setEnabled(enabled);
        start_->setEnabled(enabled);
        stop_->setEnabled(!enabled);
    });
}

void CInitializationPage::SetStopEnabled(bool enabled) {
    run_presenting::Post(this, [this, enabled] { stop_->setEnabled(enabled); });
}

void CInitializationPage::RaiseErrorMessage(int stringId) {
    run_presenting::Post(this, [this, stringId] {
        ShowErrorMessage(this, stringId);
        runner_.AcknowledgeMessage();  // the worker goes on now
    });
}
