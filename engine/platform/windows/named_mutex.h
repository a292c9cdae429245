// The machine-wide device lock on Windows: a named mutex open to less privileged
// processes; and the named claim: the existence of a named mutex this process created.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "host_services.h"

namespace kov::platform::windows_backend {

// The security attributes every device lock is created with: a descriptor whose
// discretionary access list is present but null (every account has full access) and,
// when the system can convert "S:(ML;;NW;;;LW)" (mandatory label: low integrity, no
// write-up), that descriptor's system access list, so that low-integrity processes can
// open the lock too; not inheritable. The conversion function is bound at run time from
// advapi32.dll, which stays loaded, with the converted descriptor, for the object's life.
class LowIntegrityAttributes {
  public:
    LowIntegrityAttributes();
    ~LowIntegrityAttributes();
    LowIntegrityAttributes(const LowIntegrityAttributes&) = delete;
    LowIntegrityAttributes& operator=(const LowIntegrityAttributes&) = delete;

    // The attributes to create the lock with; nullptr (default attributes) when not even
    // the descriptor with the null access list could be built.
    SECURITY_ATTRIBUTES* Attributes() { return built_ ? &attributes_ : nullptr; }
    // true when the low-integrity label was taken over into the descriptor.
    bool HasMandatoryLabel() const { return labelled_; }

  private:
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
    bool built_ = false;
    bool labelled_ = false;
    std::unique_ptr<DynamicLibrary> advapi32_;
    PSECURITY_DESCRIPTOR converted_ = nullptr;  // holds the label's ACL; LocalFree'd
};

// The process's attributes for device locks, built on first use.
LowIntegrityAttributes& DeviceLockAttributes();

// Creates or opens the named mutex (not owned) with the given attributes (may be null).
// The name is taken in the ANSI code page; it may be longer than MAX_PATH. nullptr when
// the mutex cannot be created or opened.
std::unique_ptr<NamedLock> CreateNamedMutex(const std::string& name,
                                            SECURITY_ATTRIBUTES* attributes);

// Creates the named mutex as CreateNamedMutex does and keeps it as the claim when this
// call created it; HeldElsewhere when it existed already (another claim's handle, in
// this process or another, keeps it alive) or exists under rights we lack; Failed with
// GetLastError() otherwise. Non-blocking.
ClaimAttempt TryClaimNamedMutex(const std::string& name, SECURITY_ATTRIBUTES* attributes);

}  // namespace kov::platform::windows_backend
