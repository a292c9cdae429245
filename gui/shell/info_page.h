// CInfoPage: the token-information page of the main window (form 137): ten read-only
// fields and the "Get Information" button. Showing or hiding the page empties the
// fields; Enter and Escape do nothing on it.
//
// Not wired yet: button 1006 -> OnGetInformation (device search, the engine's
// TransmitApdu, the ten values). The information reader connects it through
// ButtonGetInformation() and fills the fields through Field(); until then the button is
// connected to nothing.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <array>

class CInfoPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int IDC_GET_INFORMATION = 1006;
    // The ten fields in the order they are shown: serial number, COS version, customer
    // number, public size, private size, RSA key pairs, max and current admin PIN
    // retries, max and current user PIN retries.
    static constexpr std::array<int, 10> kFieldIds{1024, 1025, 1026, 1027, 1028,
                                                   1002, 1003, 1004, 1005, 1007};

    explicit CInfoPage(QWidget* parent = nullptr);

    QPushButton& ButtonGetInformation() const { return *button_; }
    QLineEdit& Field(int index) const { return *fields_[index]; }

    // Empties all ten fields and puts the keyboard focus on the button.
    void ClearFields();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QPushButton* button_;
    std::array<QLineEdit*, 10> fields_{};
};
