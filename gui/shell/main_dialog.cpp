#include "main_dialog.h"

#include <utility>

#include <QKeyEvent>

#include "about_dialog.h"
#include "autoplay.h"
#include "dialog_templates.h"
#include "form_builder.h"
#include "images.h"
#include "string_table.h"

CMainDialog::CMainDialog(QWidget* parent, kov::platform::Platform platform)
    : QDialog(parent),
      icon_(ProgramIcon()),
      initializationPage_(nullptr, platform),
      infoPage_(nullptr, platform),
      stationPage_(nullptr, platform) {
    BuildForm(this, IDD_MAIN);
    setFixedSize(size());
    setWindowTitle(LoadResString(115));

    // The desktop offers no window (system) menu to programs here, so the About item
    // lives in the window's context menu, after a separator as it would in that menu.
    if (const QString about = LoadResString(101); !about.isEmpty()) {
        auto* separator = new QAction(this);
        separator->setSeparator(true);
        addAction(separator);
        aboutAction_ = new QAction(about, this);
        connect(aboutAction_, &QAction::triggered, this,
                [this] { OnSysCommand(ID_SYSMENU_ABOUT); });
        addAction(aboutAction_);
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    setWindowIcon(icon_);

    QWidget* frame = FindControl(this, IDC_BAR_FRAME);
    const QRect barRect(QPoint(0, 0), frame->contentsRect().size());
    bar_.SetBackColor(QColor(kBarBackground));
    bar_.SetTextColor(QColor(kBarText));
    pager_.Create(frame, barRect, IDC_BAR_FRAME);
    pager_.move(frame->contentsRect().topLeft());
    bar_.Create(&pager_, barRect, IDC_BAR_FRAME);
    bar_.setFont(font());
    bar_.AddItem(IDI_NAV_INITIALIZE, LoadResString(103));
    bar_.AddItem(IDI_NAV_INFORMATION, LoadResString(104));
    bar_.AddItem(IDI_NAV_STATION, LoadResString(kov::station::IDS_NAV_STATION));
    pager_.SetChild(&bar_);
    pager_.SetButtonSize(5);
    // The owner handles the selection before the bar goes on, as a sent message would be.
    connect(
        &bar_, &CXTOutlookBar::navBarSelect, this,
        [this](int index, int /*controlId*/) { SwitchPage(index); }, Qt::DirectConnection);

    const QRect pageArea = FindControl(this, IDC_PAGE_AREA)->geometry();
    for (QWidget* page : Pages()) {
        page->setParent(this);
        page->setGeometry(pageArea);
    }
    SwitchPage(0);
}

CMainDialog::~CMainDialog() = default;

std::array<QWidget*, 3> CMainDialog::Pages() {
    return {&initializationPage_, &infoPage_, &stationPage_};
}

void CMainDialog::SwitchPage(int index) {
    const std::array<QWidget*, 3> pages = Pages();
    if (index >= 0 && index < static_cast<int>(pages.size())) {
        // The page going away is hidden before the new one shows, as with two pages.
        for (int other = 0; other < static_cast<int>(pages.size()); ++other) {
            if (other != index) {
                pages[other]->hide();
            }
        }
        pages[index]->show();
    }
    bar_.SetCurrentItem(index);
    bar_.repaint();
}

void CMainDialog::OnSysCommand(int command) {
    if ((command & ~0xF) == ID_SYSMENU_ABOUT) {
        CAboutDialog about(this);
        about.exec();
    }
}

void CMainDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();  // the main window's default action is empty
        return;
    }
    QDialog::keyPressEvent(event);  // Escape closes the window
}

void CMainDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (autoPlay_ == nullptr) {
        autoPlay_ = std::make_unique<AutoPlaySuppressor>(this);
    }
}

void CMainDialog::done(int result) {
    // A station still formatting is stopped first, in sight: the window closes once the
    // tokens being formatted are done, and AutoPlay stays suppressed until then.
    if (stationPage_.StopForClose()) {
        SwitchPage(2);
        if (!std::exchange(closeWaiting_, true)) {
            connect(
                &stationPage_, &CStationPage::closeReady, this,
                [this, result] {
                    closeWaiting_ = false;
                    done(result);
                },
                Qt::SingleShotConnection);
        }
        return;
    }
    autoPlay_.reset();  // the window is closing: AutoPlay is no longer suppressed
    QDialog::done(result);
}
