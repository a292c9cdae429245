/*
 * Supplies the Windows host services: sleeping, loading a dynamic library and looking up its
 * symbols, and finding the running program's path, each as a free function. A stateless
 * HostServices object forwards to those functions and to the thread and named-mutex helpers, and
 * CreateNativeServices hands out a new one on each call.
 */
#include "windows/win32_services.h"

#include <windows.h>

#include <vector>

#include "windows/named_mutex.h"
#include "windows/win32_thread.h"

namespace kov::platform::windows_backend {

namespace {

// Owns one loaded module. The handle from LoadLibraryA is freed once, when this object is
// destroyed, so symbol pointers taken from it must not be used after that.
class Win32Library final : public DynamicLibrary {
  public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    ~Win32Library() override { FreeLibrary(module_); }
    void* Symbol(const std::string& name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()));
    }

  private:
    HMODULE module_;
};

}  // namespace

void SleepMs(uint32_t ms) {
    ::Sleep(ms);
}

std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) {
    HMODULE module = LoadLibraryA(fileName.c_str());
    // A failed load yields no object, so FreeLibrary is never reached with a null handle.
    if (module == nullptr) {
        return nullptr;
    }
    return std::make_unique<Win32Library>(module);
}

std::string ProgramPath() {
    // A path longer than the buffer comes back cut to its size: grow until it fits (the
    // longest path Windows allows is 32767 characters).
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::vector<char> buffer(size);
        const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (length == 0) {
            return "";
        }
        // A length equal to size means the name was cut. For example, a 300-character path in the
        // first 260-byte buffer comes back as 260, so the loop tries again with 520.
        if (length < size) {
            return std::string(buffer.data(), length);
        }
    }
    // When every buffer size tried comes back cut, the path is reported as unknown.
    return "";
}

namespace {

class Win32Services final : public HostServices {
  public:
    std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) override {
        return windows_backend::StartThread(std::move(fn));
    }
    std::unique_ptr<NamedLock> CreateNamedLock(const std::string& name) override {
        return CreateNamedMutex(name, DeviceLockAttributes().Attributes());
    }
    ClaimAttempt TryClaim(const std::string& name) override {
        return TryClaimNamedMutex(name, DeviceLockAttributes().Attributes());
    }
    void Sleep(uint32_t ms) override { SleepMs(ms); }
    std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return windows_backend::OpenLibrary(fileName);
    }
    std::string ProgramPath() override { return windows_backend::ProgramPath(); }
};

}  // namespace

}  // namespace kov::platform::windows_backend

namespace kov::platform {

std::unique_ptr<HostServices> CreateNativeServices() {
    return std::make_unique<windows_backend::Win32Services>();
}

}  // namespace kov::platform
