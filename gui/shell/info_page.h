// CInfoPage: the token-information page of the main window (form 137): ten read-only
// fields and the "Get Information" button, which reads the first USB token's hardware
// information through the engine's TransmitApdu (kov::batch::QueryTokenInformation).
// Showing or hiding the page (switching pages) empties the fields; minimising and restoring
// the window does not. Enter and Escape do nothing on it.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <array>

#include "platform.h"

class CInfoPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int IDC_GET_INFORMATION = 1006;
    // The ten fields in the order they are shown: serial number, COS version, customer
    // number, public size, private size, RSA key pairs, max and current admin PIN
    // retries, max and current user PIN retries.
    static constexpr std::array<int, 10> kFieldIds{1024, 1025, 1026, 1027, 1028,
                                                   1002, 1003, 1004, 1005, 1007};

    // platform: where the page looks for the token and loads the engine from.
    explicit CInfoPage(QWidget* parent = nullptr,
                       kov::platform::Platform platform = kov::platform::ActivePlatform());

    QPushButton& ButtonGetInformation() const { return *button_; }
    QLineEdit& Field(int index) const { return *fields_[index]; }

    // Empties all ten fields and puts the keyboard focus on the button.
    void ClearFields();

    // Button 1006: one complete query on the GUI thread (blocks until it ends). Success
    // shows all ten values at once; no token or a failed command shows message 132 and
    // leaves the fields as they were; a missing or unusable engine shows nothing.
    void OnGetInformation();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    kov::platform::Platform platform_;
    QPushButton* button_;
    std::array<QLineEdit*, 10> fields_{};
};
