// AutoPlay suppression on Linux: the main window holds a GNOME automount inhibitor while
// it is open. One program, two runs (see CMakeLists.txt): inside a private session bus
// with a fake session manager, and with no session bus at all.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>
#include <QThread>

#include "autoplay.h"
#include "main_dialog.h"

namespace {

// Stands in for gnome-session: records Inhibit and Uninhibit. Runs on its own thread so
// that the window's blocking Uninhibit call can be answered.
class FakeSessionManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
  public:
    struct Calls {
        QString appId;
        uint flags = 0;
        uint issued = 0;
        QList<uint> released;
    };

    Calls Snapshot() {
        QMutexLocker lock(&mutex_);
        return calls_;
    }

  public slots:
    Q_SCRIPTABLE uint Inhibit(const QString& appId, uint /*xid*/, const QString& /*reason*/,
                              uint flags) {
        QMutexLocker lock(&mutex_);
        calls_.appId = appId;
        calls_.flags = flags;
        calls_.issued = 4711;
        return calls_.issued;
    }
    Q_SCRIPTABLE void Uninhibit(uint cookie) {
        QMutexLocker lock(&mutex_);
        calls_.released.push_back(cookie);
    }

  private:
    QMutex mutex_;
    Calls calls_;
};

TEST(AutoPlayTest, GnomeInhibitorIsHeldWhileTheWindowIsOpen) {
    QThread thread;
    thread.start();
    FakeSessionManager fake;
    fake.moveToThread(&thread);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-gsm"));
    ASSERT_TRUE(bus.isConnected()) << "the test runs inside dbus-run-session";
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/gnome/SessionManager"), &fake,
                                   QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.gnome.SessionManager")));

    {
        CMainDialog dialog;
        dialog.show();
        ASSERT_NE(dialog.AutoPlay(), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.AutoPlay()->IsActive(); }, 5000));
        const auto held = fake.Snapshot();
        EXPECT_EQ(held.appId, QStringLiteral("kovformat"));
        EXPECT_EQ(held.flags, 16u);
        EXPECT_TRUE(held.released.isEmpty());

        dialog.reject();  // closing the window releases the inhibitor
        EXPECT_EQ(dialog.AutoPlay(), nullptr);
        EXPECT_EQ(fake.Snapshot().released, QList<uint>{4711});
    }
    bus.unregisterService(QStringLiteral("org.gnome.SessionManager"));
    bus.unregisterObject(QStringLiteral("/org/gnome/SessionManager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-gsm"));
    thread.quit();
    thread.wait();
}

TEST(AutoPlayTest, NoSessionBusMeansNothingHappens) {
    ASSERT_FALSE(QDBusConnection::sessionBus().isConnected());
    CMainDialog dialog;
    dialog.show();
    ASSERT_NE(dialog.AutoPlay(), nullptr);
    EXPECT_FALSE(dialog.AutoPlay()->IsActive());
    dialog.reject();
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace

#include "autoplay_test.moc"
