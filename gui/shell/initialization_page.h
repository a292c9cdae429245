// CInitializationPage: the batch page of the main window (form 136). The operator picks
// the run's options (auto-batch, PKI initialisation, CD-ROM update), starts and stops the
// run, and reads the progress, the status line and the counts Total / Success / Failure.
//
// The run itself is a CBatchRunner (Qt-free); BatchPagePolicy turns what it reports into
// calls on this page (a BatchPageView). Every such call is posted to the GUI thread as a
// queued invocation, also when it is made on the GUI thread, so the widgets change only
// there and in the order the runner reported.
// A failure's modal message is shown on the GUI thread; only the worker waits for it.
//
// Settings come from the INI file named after the program, beside it ("kovformat.ini" for
// kovformat; a copy renamed to station2 reads station2.ini), read afresh each time the
// page is shown; the option boxes change the run's flags, never the file. Each run keeps
// its provisioning records where the file's [Records] section says (docs/records.md),
// through the runner's StoreRecorder, as kovctl format does.
#pragma once

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "batch_page_policy.h"
#include "batch_runner.h"
#include "color_label.h"
#include "platform.h"
#include "tool_settings.h"

class CInitializationPage : public QWidget, public kov::batch::BatchPageView {
    Q_OBJECT
  public:
    // Control ids of form 136.
    static constexpr int IDC_START = 99;
    static constexpr int IDC_TOTAL = 1020;
    static constexpr int IDC_SUCCESS = 1021;
    static constexpr int IDC_STOP = 1023;
    static constexpr int IDC_FAILURE = 1029;
    static constexpr int IDC_STATUS = 1030;
    static constexpr int IDC_AUTO_BATCH = 1032;
    static constexpr int IDC_PKI_INITIALIZE = 1034;
    static constexpr int IDC_UPDATE_CDROM = 1035;
    static constexpr int IDC_PROGRESS = 1042;
    static constexpr int IDC_NOTE = 1043;

    // platform: the backend the run uses for its thread, its pauses and to load the
    // engine (tests pass one with a faster clock).
    explicit CInitializationPage(QWidget* parent = nullptr, kov::platform::Platform platform =
                                                                kov::platform::ActivePlatform());
    // Runs OnDestroy: the worker is stopped and the engine released before the widgets go.
    ~CInitializationPage() override;

    CColorLabel& NoteLabel() const { return *note_; }
    CColorLabel& StatusLabel() const { return *status_; }
    CColorLabel& TotalLabel() const { return *total_; }
    CColorLabel& SuccessLabel() const { return *success_; }
    CColorLabel& FailureLabel() const { return *failure_; }
    QProgressBar& ProgressBar() const { return *progress_; }
    QPushButton& StartButton() const { return *start_; }
    QPushButton& StopButton() const { return *stop_; }
    QCheckBox& AutoBatchBox() const { return *autoBatch_; }
    QCheckBox& UpdateCdromBox() const { return *updateCdrom_; }
    QCheckBox& PkiInitializeBox() const { return *pkiInitialize_; }

    // Start's place in page coordinates as the form lays it out, saved at construction
    // (the button arrangement moves Start back here).
    QRect StartRect() const { return startRect_; }

    // The settings file the page reads (default: the program's name with ".ini", in the
    // program's directory, asked from the platform at every load). Takes effect at the
    // next load.
    void SetSettingsFile(const std::string& iniPath);
    const kov::config::ToolSettings& Settings() const { return settings_; }
    const kov::batch::CBatchRunner& Runner() const { return runner_; }

    // The buttons are arranged once per program run; this forgets that it happened, so
    // a test can watch the first arrangement again.
    static void ForgetButtonArrangement();

    // --- handlers (GUI thread) --------------------------------------------------------
    // The page was shown (counts to 0, settings loaded, message 126 when a section fails,
    // the buttons arranged) or hidden (the run's auto-batch flag is cleared).
    void OnShowWindow(bool shown);
    void OnStart();
    void OnStop();
    // Check box 1032's handler: takes the boxes; on the program run's first call also
    // places Start and Stop for the auto-batch setting of that moment.
    void ArrangeButtons();
    void OnUpdateCdromClicked();
    void OnPkiInitializeClicked();
    // Timer kOperationTimerId advances the progress bar by its step, starting over from
    // the beginning of the range past its end; other ids are ignored.
    void OnTimer(int timerId);

    // --- BatchPageView (any thread; each call is posted to the GUI thread) ------------
    void ShowStatus(int stringId, kov::batch::StatusColour colour) override;
    void ShowStatusWith(int stringId, kov::batch::StatusColour colour,
                        const std::vector<std::string>& arguments) override;
    void ShowCounts(const kov::batch::BatchCounts& counts) override;
    void SetProgressRange(int maximum, int step) override;
    void SetProgressPosition(int position) override;
    void StartOperationTimer() override;
    void StopOperationTimer() override;
    void SetOptionsEnabled(bool enabled) override;
    void SetStopEnabled(bool enabled) override;
    void RaiseErrorMessage(int stringId) override;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // Reads the three boxes into the run's flags (the auto-batch flag also into the
    // runner, where a waiting worker reads it).
    void TakeCheckBoxes();
    // Sets the three boxes from the flags.
    void ShowFlags();
    // LoadSettings of one section; false (message 126 shown) when it failed.
    bool LoadSection(kov::config::SettingsSection section);
    // The records of a run with these operations, as [Records] of the settings file last
    // read names them; nullptr when that section is wrong or the file cannot be opened.
    std::unique_ptr<kov::batch::RunRecorder> OpenRecorder(
        const kov::batch::BatchOperations& operations) const;
    // Shows text in the status line, in colour (Unchanged keeps it).
    void ShowStatusText(const QString& text, kov::batch::StatusColour colour);
    void OnDestroy();

    CColorLabel* note_;
    CColorLabel* status_;
    CColorLabel* total_;
    CColorLabel* success_;
    CColorLabel* failure_;
    QProgressBar* progress_;
    QPushButton* start_;
    QPushButton* stop_;
    QCheckBox* autoBatch_;
    QCheckBox* updateCdrom_;
    QCheckBox* pkiInitialize_;
    QRect startRect_;
    QTimer operationTimer_;
    int progressStep_ = 0;

    // Before the runner: the runner's parameter builder reads it until the runner is gone.
    kov::config::ToolSettings settings_;
    // The runner's facts as this page shows them (before the runner, which reports to it).
    kov::batch::BatchPagePolicy policy_{*this};
    kov::batch::CBatchRunner runner_;
    bool destroyed_ = false;
};
