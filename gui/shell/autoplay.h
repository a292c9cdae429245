// Keeps the desktop from starting AutoPlay for the tokens (each one is a CD-ROM drive)
// while the main window is open. On Windows the window answers the shell's
// "QueryCancelAutoPlay" message; on a GNOME desktop an automount inhibitor of the session
// manager is held. Where neither exists nothing happens and nothing is reported.
#pragma once

#include <QObject>

#include <memory>

class QWidget;

class AutoPlaySuppressor : public QObject {
    Q_OBJECT
  public:
    // Starts suppressing for `window` (used to name the window to the desktop).
    // Does not block: on D-Bus the request is answered asynchronously.
    explicit AutoPlaySuppressor(QWidget* window);
    // Ends suppressing (releases the inhibitor; blocks at most one second for that).
    ~AutoPlaySuppressor() override;

    // Whether the desktop has confirmed the suppression.
    bool IsActive() const;

  signals:
    void activeChanged(bool active);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
