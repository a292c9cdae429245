/*
 * Watches for CD-ROM device interfaces arriving and leaving through a hidden window on the monitor
 * thread. Run registers a window class with a fresh GUID-based name and creates the window with
 * the receiver as its creation parameter. WindowProc stores that pointer at WM_NCCREATE and
 * forwards messages to Handle. Handle registers for notifications at WM_CREATE, turns each decoded
 * WM_DEVICECHANGE into an OnArrival or OnRemoval call on the sink, and unregisters at WM_DESTROY.
 * Quit, from any thread, shares window_ and quitRequested_ with Run under mutex_. Run reads the
 * flag in the same locked step that publishes the window, so a Quit made before or after that step
 * still ends the loop.
 */
#include "windows/hotplug_window.h"

#include <objbase.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "windows/device_interfaces.h"
#include "windows/win32_services.h"

namespace kov::platform::windows_backend {

namespace {

using RegisterFn = HDEVNOTIFY(WINAPI*)(HANDLE, LPVOID, DWORD);
using UnregisterFn = BOOL(WINAPI*)(HDEVNOTIFY);

constexpr UINT kClassStyle = CS_HREDRAW | CS_VREDRAW;
static_assert(kClassStyle == 3, "class style");
static_assert(DBT_DEVICEARRIVAL == 0x8000 && DBT_DEVICEREMOVECOMPLETE == 0x8004, "events");
static_assert(DBT_DEVTYP_DEVICEINTERFACE == 5, "device type");

// The module holding this code (the engine DLL, or a program the backend is linked into):
// the window class belongs to it, so it can be unregistered before the module goes away.
HINSTANCE ThisModule() {
    // Stays nullptr if the lookup fails; RegisterClassA and CreateWindowExA then receive a null
    // instance.
    HMODULE module = nullptr;
    // FROM_ADDRESS with this function's own address names the module that contains it;
    // UNCHANGED_REFCOUNT takes no reference, so nothing has to be freed later.
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ThisModule), &module);
    return module;
}

// Owns the user32 library that the two bound notification functions live in; Run and Quit are its
// only entry points.
class WindowHotplugReceiver final : public HotplugReceiver {
  public:
    WindowHotplugReceiver(std::unique_ptr<DynamicLibrary> user32, RegisterFn registerFn,
                          UnregisterFn unregisterFn)
        : user32_(std::move(user32)), register_(registerFn), unregister_(unregisterFn) {}

    bool Run(HotplugSink& sink, const std::function<void()>& ready) override;
    void Quit() override;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::unique_ptr<DynamicLibrary> user32_;  // keeps the bound functions valid
    RegisterFn register_;
    UnregisterFn unregister_;

    // Monitor thread only.
    HotplugSink* sink_ = nullptr;
    // Set by Handle during WM_CREATE, which runs inside CreateWindowExA. It is null when
    // registration failed or the window is gone.
    HDEVNOTIFY registration_ = nullptr;

    // Shared with Quit().
    std::mutex mutex_;
    // Non-null only between the window's creation and the end of its message loop, so Quit posts
    // only to a live window.
    HWND window_ = nullptr;
    bool quitRequested_ = false;
};

// Unregisters the monitor's window class on every way out of Run.
class ClassRegistration {
  public:
    // Keeps its own copy of the name, so it does not depend on the lifetime of the caller's
    // string.
    ClassRegistration(const std::string& name, HINSTANCE instance)
        : name_(name), instance_(instance) {}
    ~ClassRegistration() { UnregisterClassA(name_.c_str(), instance_); }
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;

  private:
    std::string name_;
    HINSTANCE instance_;
};

// Returns false without calling ready when the class, the window or the notification registration
// cannot be set up; otherwise it returns true after the loop ends.
bool WindowHotplugReceiver::Run(HotplugSink& sink, const std::function<void()>& ready) {
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) {
        return false;
    }
    // A fresh GUID per Run gives each monitor its own class name.
    const std::string className = WindowClassName(guid);
    const HINSTANCE instance = ThisModule();

    WNDCLASSA windowClass = {};
    windowClass.style = kClassStyle;
    windowClass.lpfnWndProc = &WindowHotplugReceiver::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    // If both attempts fail, Run returns before a ClassRegistration exists, so nothing is
    // unregistered.
    if (RegisterClassA(&windowClass) == 0) {
        // A class of that name left behind: replace it once.
        UnregisterClassA(className.c_str(), instance);
        if (RegisterClassA(&windowClass) == 0) {
            return false;
        }
    }
    ClassRegistration classRegistration(className, instance);

    // Set before the window exists, so Handle has a sink for every message that reaches it.
    sink_ = &sink;
    // The last argument arrives at WindowProc as lpCreateParams in WM_NCCREATE. WM_NCCREATE and
    // WM_CREATE are handled before CreateWindowExA returns, so registration_ is final here.
    HWND window = CreateWindowExA(0, className.c_str(), "", 0, 0, 0, 100, 100, nullptr, nullptr,
                                  instance, this);
    if (window == nullptr) {
        return false;
    }
    if (registration_ == nullptr) {
        // Without the registration no notification ever arrives: not a running monitor.
        DestroyWindow(window);
        return false;
    }
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);

    // Publishing the window and reading the flag in one locked step closes a gap. A Quit that ran
    // earlier saw no window and only set the flag, which is seen here. A later Quit posts WM_QUIT
    // to the published window.
    bool quit;
    {
        std::lock_guard lock(mutex_);
        window_ = window;
        quit = quitRequested_;
    }
    ready();

    MSG message;
    while (!quit) {
        // GetMessageA returns 0 for WM_QUIT and -1 on error, and both end the loop. The filter
        // takes only this window's messages, and Quit posts to this window.
        const BOOL fetched = GetMessageA(&message, window, 0, 0);
        if (fetched == 0 || fetched == -1) {
            break;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    {
        // Cleared before DestroyWindow so that a late Quit finds no window and does not post to a
        // destroyed handle.
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }
    DestroyWindow(window);  // WM_DESTROY ends the notification registration
    return true;
}

// Callable from any thread at any time, before, during or after Run; the flag stays set once
// requested.
void WindowHotplugReceiver::Quit() {
    std::lock_guard lock(mutex_);
    quitRequested_ = true;
    if (window_ != nullptr) {
        PostMessageA(window_, WM_QUIT, 0, 0);
    }
}

LRESULT CALLBACK WindowHotplugReceiver::WindowProc(HWND window, UINT message, WPARAM wParam,
                                                   LPARAM lParam) {
    // Messages that reach the procedure before WM_NCCREATE find no stored pointer and go to
    // DefWindowProcA.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowHotplugReceiver*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
    return self->Handle(window, message, wParam, lParam);
}

LRESULT WindowHotplugReceiver::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            DEV_BROADCAST_DEVICEINTERFACE_A filter = CdromNotificationFilter();
            // On failure the register function returns null, which leaves registration_ null; Run
            // checks this right after CreateWindowExA.
            registration_ = register_(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            return 0;
        }
        case WM_DESTROY:
            if (registration_ != nullptr) {
                unregister_(registration_);
                registration_ = nullptr;
            }
            return 0;
        case WM_DEVICECHANGE:
            // Events, device types and interface classes other than the CD-ROM interface decode to
            // nullopt and are ignored.
            if (std::optional<DeviceChange> change = DecodeDeviceChange(wParam, lParam)) {
                if (change->arrival) {
                    sink_->OnArrival(change->devicePath);
                } else {
                    sink_->OnRemoval(change->devicePath);
                }
            }
            return 0;  // every device change is answered 0, handled or not
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

std::string WindowClassName(const GUID& guid) {
    // "WNDCLS_" is 7 characters and the GUID text is 36 (32 hex digits and 4 dashes), so the
    // 43-character name and its NUL fit in 64.
    char name[64];
    std::snprintf(name, sizeof(name), "WNDCLS_%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return name;
}

DEV_BROADCAST_DEVICEINTERFACE_A CdromNotificationFilter() {
    static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "filter size");
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kCdromInterfaceClass;
    return filter;
}

std::optional<DeviceChange> DecodeDeviceChange(WPARAM event, LPARAM data) {
    // The null check comes before any dereference of data.
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || data == 0) {
        return std::nullopt;
    }
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    // A stated size of at least the name's offset guarantees that the header and the class GUID,
    // which lie before dbcc_name, are inside the structure.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header->dbch_size < kNameOffset) {
        return std::nullopt;
    }
    const auto* notification = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(data);
    if (!IsEqualGUID(notification->dbcc_classguid, kCdromInterfaceClass)) {
        return std::nullopt;
    }
    // room is the number of bytes the structure says follow dbcc_name. For example, a stated size
    // of kNameOffset + 10 lets strnlen look at no more than 10 characters, even if no NUL is among
    // them.
    const size_t room = header->dbch_size - kNameOffset;
    const size_t length = strnlen(notification->dbcc_name, room);
    return DeviceChange{event == DBT_DEVICEARRIVAL, std::string(notification->dbcc_name, length)};
}

std::unique_ptr<HotplugReceiver> CreateWindowHotplugReceiver() {
    std::unique_ptr<DynamicLibrary> user32 = OpenLibrary("user32.dll");
    if (user32 == nullptr) {
        return nullptr;
    }
    // The detour through void (*)() turns the looked-up symbol into a function pointer of the
    // right type.
    auto registerFn = reinterpret_cast<RegisterFn>(
        reinterpret_cast<void (*)()>(user32->Symbol("RegisterDeviceNotificationA")));
    auto unregisterFn = reinterpret_cast<UnregisterFn>(
        reinterpret_cast<void (*)()>(user32->Symbol("UnregisterDeviceNotification")));
    if (registerFn == nullptr || unregisterFn == nullptr) {
        return nullptr;
    }
    // The library moves into the receiver, so the two pointers stay valid for the receiver's life.
    return std::make_unique<WindowHotplugReceiver>(std::move(user32), registerFn, unregisterFn);
}

}  // namespace kov::platform::windows_backend
