/*
 * Tests the pieces of the Windows hot-plug receiver. These are the window class name built from a
 * GUID, the CD-ROM device-interface notification filter, the decoding of WM_DEVICECHANGE payloads
 * into arrivals and removals, and the whole receiver running a hidden window on its own thread.
 * Notification and MakeNotification build broadcast structures in memory, which are handed over as
 * an LPARAM both to DecodeDeviceChange and to the live window. RunningReceiver starts Run on a
 * thread and records the monitor thread's id when the ready callback fires. On destruction it
 * calls Quit and joins, so each test ends with that thread stopped.
 */
#include "windows/hotplug_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "windows/device_interfaces.h"

namespace kov::platform::windows_backend {
namespace {

TEST(WindowClassName, FormatsTheGuidAsTheMonitorClassName) {
    const GUID guid = {
        0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // Each field is printed as uppercase hex in 8-4-4-4-12 groups, and the eight-byte array is
    // split into two bytes and then six.
    EXPECT_EQ(WindowClassName(guid), "WNDCLS_0123ABCD-4567-89EF-0123-456789ABCDEF");
    const GUID small = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0x4}};
    // Small values are zero-padded to their field's width, so 0x1 becomes 00000001.
    EXPECT_EQ(WindowClassName(small), "WNDCLS_00000001-0002-0003-0000-000000000004");
}

TEST(NotificationFilter, AsksForCdromDeviceInterfaces) {
    const DEV_BROADCAST_DEVICEINTERFACE_A filter = CdromNotificationFilter();
    // 32 is the header's size: three DWORDs and a 16-byte GUID make 28, and the one-char dbcc_name
    // pads that to 32. The device type 5 is DBT_DEVTYP_DEVICEINTERFACE.
    EXPECT_EQ(filter.dbcc_size, 32u);
    EXPECT_EQ(filter.dbcc_devicetype, 5u);
    EXPECT_EQ(filter.dbcc_reserved, 0u);
    EXPECT_TRUE(IsEqualGUID(filter.dbcc_classguid, kCdromInterfaceClass));
}

// A notification structure with room for a device path.
struct Notification {
    // dbcc_name is declared as a one-char array, so a longer path written into it runs on into
    // rest.
    DEV_BROADCAST_DEVICEINTERFACE_A header;
    char rest[256];
};

Notification MakeNotification(const std::string& path, DWORD type = DBT_DEVTYP_DEVICEINTERFACE,
                              const GUID& interfaceClass = kCdromInterfaceClass) {
    Notification n = {};
    // The stated size covers the fixed part up to dbcc_name, plus the path and its NUL. For
    // "ABCDEF" that is 28 + 7 = 35.
    n.header.dbcc_size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
    n.header.dbcc_devicetype = type;
    n.header.dbcc_classguid = interfaceClass;
    std::memcpy(n.header.dbcc_name, path.c_str(), path.size() + 1);
    return n;
}

// The Notification must outlive the call that reads this address.
LPARAM AsParam(Notification& n) {
    return reinterpret_cast<LPARAM>(&n);
}

TEST(DecodeDeviceChange, KeepsOnlyCdromInterfaceArrivalsAndRemovals) {
    const std::string path =
        R"(\\?\USBSTOR#CdRom&Ven_USB&Prod_TOKEN_ZARIDEZU&Rev_1.00#1#{53f56308})";
    Notification cdrom = MakeNotification(path);
    auto arrival = DecodeDeviceChange(DBT_DEVICEARRIVAL, AsParam(cdrom));
    ASSERT_TRUE(arrival.has_value());
    EXPECT_TRUE(arrival->arrival);
    EXPECT_EQ(arrival->devicePath, path);
    auto removal = DecodeDeviceChange(DBT_DEVICEREMOVECOMPLETE, AsParam(cdrom));
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(removal->arrival);
    EXPECT_EQ(removal->devicePath, path);

    // A device-interface class other than kCdromInterfaceClass, used to show that the class GUID
    // is checked.
    const GUID diskClass = {
        0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
    Notification otherClass = MakeNotification(path, DBT_DEVTYP_DEVICEINTERFACE, diskClass);
    Notification volume = MakeNotification(path, 2 /* DBT_DEVTYP_VOLUME */);
    EXPECT_FALSE(DecodeDeviceChange(DBT_DEVICEARRIVAL, AsParam(otherClass)));
    EXPECT_FALSE(DecodeDeviceChange(DBT_DEVICEARRIVAL, AsParam(volume)));
    // A null lParam yields no event.
    EXPECT_FALSE(DecodeDeviceChange(DBT_DEVICEARRIVAL, 0));
    // Only DBT_DEVICEARRIVAL and DBT_DEVICEREMOVECOMPLETE produce events; query-remove and
    // devnodes-changed are dropped.
    EXPECT_FALSE(DecodeDeviceChange(DBT_DEVICEQUERYREMOVE, AsParam(cdrom)));
    EXPECT_FALSE(DecodeDeviceChange(0x0007 /* DBT_DEVNODES_CHANGED */, AsParam(cdrom)));

    // A name without its NUL inside the stated size is cut at the size.
    Notification unterminated = MakeNotification("ABCDEF");
    // The stated size leaves room for three name bytes and no NUL, so the name is read as "ABC".
    unterminated.header.dbcc_size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + 3;
    auto cut = DecodeDeviceChange(DBT_DEVICEARRIVAL, AsParam(unterminated));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->devicePath, "ABC");
    // A size too small for the fixed part is refused.
    unterminated.header.dbcc_size = 8;
    EXPECT_FALSE(DecodeDeviceChange(DBT_DEVICEARRIVAL, AsParam(unterminated)));
}

class RecordingSink : public HotplugSink {
  public:
    void OnArrival(const std::string& path) override { Record("+" + path); }
    void OnRemoval(const std::string& path) override { Record("-" + path); }
    std::vector<std::string> events;
    // Runs parallel to events: one entry for each recorded event, naming the thread that delivered
    // it.
    std::vector<DWORD> threads;

  private:
    // Nothing is locked here. The test reads events only after SendMessageA has returned, and that
    // happens once the window procedure has finished.
    void Record(std::string event) {
        events.push_back(std::move(event));
        threads.push_back(GetCurrentThreadId());
    }
};

// The receiver running on its own thread, with the monitor thread's id once ready.
class RunningReceiver {
  public:
    // The ready callback runs on the monitor thread, so GetCurrentThreadId there gives the thread
    // that owns the notification window.
    explicit RunningReceiver(HotplugReceiver& receiver) : receiver_(receiver) {
        thread_ = std::thread([this] {
            const bool ok = receiver_.Run(sink, [this] {
                std::lock_guard lock(mutex_);
                threadId_ = GetCurrentThreadId();
                ready_ = true;
                changed_.notify_all();
            });
            std::lock_guard lock(mutex_);
            result_ = ok;
            ended_ = true;
            changed_.notify_all();
        });
    }
    // Quit is called even when Run has already ended; the second test shows a Quit at that point
    // does no harm.
    ~RunningReceiver() {
        receiver_.Quit();
        thread_.join();
    }
    DWORD WaitReady() {
        std::unique_lock lock(mutex_);
        // Waiting on ended as well lets a Run that returns without becoming ready report 0 at
        // once, instead of after the full 10 seconds.
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_ || ended_; });
        return ready_ ? threadId_ : 0;
    }
    // true when Run returned within the bound.
    bool WaitEnded(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return ended_; });
    }
    bool Result() {
        std::lock_guard lock(mutex_);
        return result_;
    }
    RecordingSink sink;

  private:
    HotplugReceiver& receiver_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    DWORD threadId_ = 0;
    bool ready_ = false;
    bool ended_ = false;
    bool result_ = false;
};

HWND WindowOfThread(DWORD threadId) {
    HWND found = nullptr;
    // The callback stores the first window it is given and returns FALSE, which stops the
    // enumeration there.
    EnumThreadWindows(
        threadId,
        [](HWND window, LPARAM param) -> BOOL {
            *reinterpret_cast<HWND*>(param) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

TEST(WindowHotplugReceiver, RunsAHiddenNotificationWindowUntilQuit) {
    std::unique_ptr<HotplugReceiver> receiver = CreateWindowHotplugReceiver();
    ASSERT_NE(receiver, nullptr);
    RunningReceiver running(*receiver);
    const DWORD monitorThread = running.WaitReady();
    ASSERT_NE(monitorThread, 0u) << "the receiver never became ready";

    HWND window = WindowOfThread(monitorThread);
    ASSERT_NE(window, nullptr);
    char className[128] = {};
    ASSERT_GT(GetClassNameA(window, className, sizeof(className)), 0);
    EXPECT_TRUE(std::regex_match(
        className,
        std::regex("WNDCLS_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << className;
    EXPECT_EQ(GetClassLongPtrA(window, GCL_STYLE), 3);
    EXPECT_FALSE(IsWindowVisible(window));
    RECT rect;
    ASSERT_TRUE(GetWindowRect(window, &rect));
    // Asked for 100 x 100; the system widens a captioned window to its minimum track size.
    EXPECT_EQ(rect.right - rect.left, std::max(100, GetSystemMetrics(SM_CXMINTRACK)));
    EXPECT_EQ(rect.bottom - rect.top, std::max(100, GetSystemMetrics(SM_CYMINTRACK)));

    // Device changes reach the sink on the monitor thread and are answered 0, handled or
    // not (SendMessage returns once the window procedure did).
    Notification arrival = MakeNotification(R"(\\?\usbstor#cdrom&ven_usb#1)");
    Notification removal = MakeNotification(R"(\\?\USBSTOR#CDROM&VEN_USB#1)");
    Notification volume = MakeNotification("X:", 2);
    // SendMessageA blocks until the monitor thread's window procedure returns, so the sink has
    // recorded the event before the next line runs.
    EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, AsParam(arrival)), 0);
    EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, AsParam(volume)), 0);
    EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, AsParam(arrival)), 0);
    EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, AsParam(removal)), 0);
    // The volume and query-remove messages left no trace, and each path keeps the letter case it
    // was sent with.
    EXPECT_EQ(running.sink.events, (std::vector<std::string>{R"(+\\?\usbstor#cdrom&ven_usb#1)",
                                                             R"(-\\?\USBSTOR#CDROM&VEN_USB#1)"}));
    EXPECT_EQ(running.sink.threads, (std::vector<DWORD>{monitorThread, monitorThread}));

    receiver->Quit();
    EXPECT_TRUE(running.WaitEnded(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(running.Result());
    // Checked after Run has returned, which the wait above established.
    EXPECT_FALSE(IsWindow(window));  // the window is gone with its registration
    // The class was unregistered: a later monitor can register classes afresh.
    WNDCLASSA info;
    EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), className, &info));
}

TEST(WindowHotplugReceiver, QuitBeforeRunEndsRunAtOnce) {
    std::unique_ptr<HotplugReceiver> receiver = CreateWindowHotplugReceiver();
    ASSERT_NE(receiver, nullptr);
    // This Quit comes before the thread even starts Run; Run must still see it and return true.
    receiver->Quit();
    RunningReceiver running(*receiver);
    EXPECT_TRUE(running.WaitEnded(std::chrono::milliseconds(2000)));
    EXPECT_TRUE(running.Result());
    receiver->Quit();  // after the end: harmless
}

}  // namespace
}  // namespace kov::platform::windows_backend
