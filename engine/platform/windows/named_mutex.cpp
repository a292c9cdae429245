#include "windows/named_mutex.h"

#include <vector>

#include "windows/win32_services.h"

namespace kov::platform::windows_backend {

namespace {

using ConvertStringSdFn = BOOL(WINAPI*)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
constexpr DWORD kSddlRevision1 = 1;

class NamedMutex final : public NamedLock {
  public:
    explicit NamedMutex(HANDLE mutex) : mutex_(mutex) {}
    ~NamedMutex() override { CloseHandle(mutex_); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool Acquire() override {
        // A mutex whose owner ended while holding it passes to this thread: the device
        // it guards is usable again, so an abandoned lock counts as acquired.
        const DWORD result = WaitForSingleObject(mutex_, INFINITE);
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    LockAttempt TryAcquire() override {
        switch (WaitForSingleObject(mutex_, 0)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:
                return LockAttempt::Acquired;
            case WAIT_TIMEOUT:
                return LockAttempt::Busy;
            default:
                return LockAttempt::Failed;
        }
    }
    bool Release() override { return ReleaseMutex(mutex_) != 0; }

  private:
    HANDLE mutex_;
};

// The claim is the mutex object's existence, not its ownership (which belongs to a thread
// and would pass to a waiter when that thread ends): whoever created the object holds the
// claim until its handle is closed; the system closes the handles of a process that dies.
class MutexClaim final : public NamedClaim {
  public:
    explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
    ~MutexClaim() override { CloseHandle(mutex_); }
    MutexClaim(const MutexClaim&) = delete;
    MutexClaim& operator=(const MutexClaim&) = delete;

  private:
    HANDLE mutex_;
};

// CreateMutexW of the name taken in the ANSI code page. The wide form takes names longer
// than MAX_PATH (a device lock name can be 263 characters), which the ANSI form refuses;
// the name is converted exactly as the ANSI form would. nullptr (last error set) on
// failure.
HANDLE CreateMutexOfName(const std::string& name, SECURITY_ATTRIBUTES* attributes) {
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, nullptr, 0);
    if (wideLength <= 0) {
        return nullptr;
    }
    std::vector<wchar_t> wideName(static_cast<size_t>(wideLength));
    if (MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wideName.data(), wideLength) !=
        wideLength) {
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);  // ERROR_ALREADY_EXISTS below must come from this call
    return CreateMutexW(attributes, FALSE, wideName.data());
}

}  // namespace

LowIntegrityAttributes::LowIntegrityAttributes() {
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, nullptr, FALSE)) {
        return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    built_ = true;

    advapi32_ = OpenLibrary("advapi32.dll");
    if (advapi32_ == nullptr) {
        return;
    }
    auto convert = reinterpret_cast<ConvertStringSdFn>(reinterpret_cast<void (*)()>(
        advapi32_->Symbol("ConvertStringSecurityDescriptorToSecurityDescriptorA")));
    if (convert == nullptr || !convert("S:(ML;;NW;;;LW)", kSddlRevision1, &converted_, nullptr)) {
        converted_ = nullptr;
        return;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(converted_, &present, &sacl, &defaulted) && present &&
        SetSecurityDescriptorSacl(&descriptor_, TRUE, sacl, FALSE)) {
        labelled_ = true;
    }
}

LowIntegrityAttributes::~LowIntegrityAttributes() {
    if (converted_ != nullptr) {
        LocalFree(converted_);
    }
}

LowIntegrityAttributes& DeviceLockAttributes() {
    static LowIntegrityAttributes attributes;
    return attributes;
}

std::unique_ptr<NamedLock> CreateNamedMutex(const std::string& name,
                                            SECURITY_ATTRIBUTES* attributes) {
    HANDLE mutex = CreateMutexOfName(name, attributes);
    if (mutex == nullptr) {
        return nullptr;
    }
    return std::make_unique<NamedMutex>(mutex);
}

ClaimAttempt TryClaimNamedMutex(const std::string& name, SECURITY_ATTRIBUTES* attributes) {
    ClaimAttempt attempt;
    HANDLE mutex = CreateMutexOfName(name, attributes);
    const DWORD error = GetLastError();
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
        attempt.status = ClaimStatus::Claimed;
        attempt.claim = std::make_unique<MutexClaim>(mutex);
        return attempt;
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    // A name that exists under rights we lack is held by another account's station.
    if (mutex != nullptr || error == ERROR_ACCESS_DENIED) {
        attempt.status = ClaimStatus::HeldElsewhere;
    } else {
        attempt.osError = static_cast<int>(error);
    }
    return attempt;
}

}  // namespace kov::platform::windows_backend
