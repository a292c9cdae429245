#include "windows/win32_services.h"

#include <windows.h>

#include <vector>

namespace kov::platform::windows_backend {

namespace {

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
        if (length < size) {
            return std::string(buffer.data(), length);
        }
    }
    return "";
}

}  // namespace kov::platform::windows_backend
