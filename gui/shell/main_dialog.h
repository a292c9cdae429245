// CMainDialog: the main window (form 102): the navigation bar in its pager on the left,
// the three pages (initialisation, information, station) in the page area on the right, the About
// item, AutoPlay suppression while open. Enter does nothing; Escape and the close box close the
// window (while the station runs: stop it, show its page, close once its formats are done).
#pragma once

#include <QAction>
#include <QDialog>
#include <QIcon>

#include <array>
#include <memory>

#include "info_page.h"
#include "initialization_page.h"
#include "outlook_bar.h"
#include "pager_ctrl.h"
#include "station_page.h"

class AutoPlaySuppressor;

class CMainDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int IDC_BAR_FRAME = 1000;
    static constexpr int IDC_PAGE_AREA = 1001;
    static constexpr int ID_SYSMENU_ABOUT = 16;
    static constexpr QRgb kBarBackground = qRgb(135, 143, 162);
    static constexpr QRgb kBarText = qRgb(255, 255, 255);

    // platform: handed to the pages (the backend they reach tokens, the engine and the
    // runs' threads and pauses through).
    explicit CMainDialog(QWidget* parent = nullptr,
                         kov::platform::Platform platform = kov::platform::ActivePlatform());
    ~CMainDialog() override;

    // Shows page `index` (0 initialisation, 1 information, 2 station; other values show
    // and hide nothing), makes it the bar's current item and repaints the bar at once.
    void SwitchPage(int index);

    // A window-menu command: ids 16 to 31 open the About box (modal); others are ignored.
    void OnSysCommand(int command);

    CXTOutlookBar& Bar() { return bar_; }
    CXTPagerCtrl& Pager() { return pager_; }
    CInitializationPage& InitializationPage() { return initializationPage_; }
    CInfoPage& InfoPage() { return infoPage_; }
    CStationPage& StationPage() { return stationPage_; }
    // The About item of the window's context menu (null when string 101 is empty).
    QAction* AboutAction() const { return aboutAction_; }
    const AutoPlaySuppressor* AutoPlay() const { return autoPlay_.get(); }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

  private:
    // The pages in the bar's order.
    std::array<QWidget*, 3> Pages();

    QIcon icon_;
    CXTPagerCtrl pager_;
    CXTOutlookBar bar_;
    CInitializationPage initializationPage_;
    CInfoPage infoPage_;
    CStationPage stationPage_;
    QAction* aboutAction_ = nullptr;
    std::unique_ptr<AutoPlaySuppressor> autoPlay_;
    bool closeWaiting_ = false;  // a close waits for the station's run to end
};
