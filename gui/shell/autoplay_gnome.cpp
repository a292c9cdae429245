// AutoPlay suppression on Linux desktops: an automount inhibitor of the GNOME session
// manager, held over the session bus while the main window is open.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QWidget>

#include "autoplay.h"

namespace {

const QString kService = QStringLiteral("org.gnome.SessionManager");
const QString kPath = QStringLiteral("/org/gnome/SessionManager");
const QString kInterface = QStringLiteral("org.gnome.SessionManager");
constexpr uint kInhibitAutomount = 16;
constexpr int kReleaseTimeoutMs = 1000;

}  // namespace

struct AutoPlaySuppressor::State {
    bool requested = false;
    bool active = false;
    uint cookie = 0;
};

AutoPlaySuppressor::AutoPlaySuppressor(QWidget* window) : state_(std::make_unique<State>()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;  // no session bus: nothing to do
    }
    // Asked without a prior look-up so that start-up never waits for the bus; without a
    // GNOME session manager the call simply comes back as an error and nothing is held.
    // The X11 window id lets the session manager show which window holds the inhibitor;
    // elsewhere 0 stands for "no window".
    const uint xid = QGuiApplication::platformName() == QLatin1String("xcb") && window != nullptr
                         ? static_cast<uint>(window->winId())
                         : 0U;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("kovformat") << xid
         << QStringLiteral("Provisioning USB tokens: their CD-ROM must not be auto-mounted")
         << kInhibitAutomount;
    state_->requested = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            return;
        }
        state_->cookie = reply.value();
        state_->active = true;
        emit activeChanged(true);
    });
}

AutoPlaySuppressor::~AutoPlaySuppressor() {
    if (!state_->active) {
        return;  // a reply still on its way is dropped with this object; the session
                 // manager ends the inhibitor when our bus connection closes
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Uninhibit"));
    call << state_->cookie;
    QDBusConnection::sessionBus().call(call, QDBus::Block, kReleaseTimeoutMs);
}

bool AutoPlaySuppressor::IsActive() const {
    return state_->active;
}
