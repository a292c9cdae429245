// CInitializationPage: the batch page of the main window (form 136). This file lays the
// page out and gives it its fixed look (title, label colours, saved Start rectangle).
//
// Not wired yet — the batch runner connects these through the accessors below; until
// then the buttons and boxes are connected to nothing:
//   page shown / hidden  -> OnShowWindow (counts to 0, settings, ArrangeButtons)
//   Start (99)           -> OnStart          Stop (1023)  -> OnStop
//   box 1032             -> ArrangeButtons   box 1035     -> OnUpdateCdromClicked
//   box 1034             -> OnPkiInitializeClicked
//   operation timer 1000 -> progress step    page destroyed -> OnDestroy
#pragma once

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include "color_label.h"

class CInitializationPage : public QWidget {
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

    explicit CInitializationPage(QWidget* parent = nullptr);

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

  private:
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
};
