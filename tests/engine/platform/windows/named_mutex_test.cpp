#include "windows/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "windows/win32_services.h"

namespace kov::platform::windows_backend {
namespace {

// Each name joins the process id with a process-wide atomic counter, so no two calls collide,
// whether in this process or in others running at once. For example, in process 4242 the first
// call gives kovtest-held-4242-0 and the next gives a name ending in -1, whatever the what
// argument.
std::string UniqueName(const std::string& what) {
    static std::atomic<int> counter{0};
    return "kovtest-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

// The lock name the engine derives from a device path ("Global\" + the path with its
// backslashes as R).
std::string LockName(const std::string& what) {
    return "Global\\" + UniqueName(what);
}

// Every lock here is built with the attributes from DeviceLockAttributes. The temporary lives
// until the end of the full expression, so the pointer from Attributes() is still valid inside
// CreateNamedMutex.
std::unique_ptr<NamedLock> MakeLock(const std::string& name) {
    return CreateNamedMutex(name, DeviceLockAttributes().Attributes());
}

// Whether another thread could take the named mutex right now (it gives it back at once).
bool FreeForAnotherThread(const std::string& name) {
    // The probe runs on a new thread and get() waits for its answer. A Win32 mutex is owned per
    // thread and is recursive, so a probe from the owning thread would always take it and prove
    // nothing.
    return std::async(std::launch::async,
                      [&] {
                          HANDLE mutex =
                              OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
                          // If no mutex of that name can be opened, the probe reports it as not
                          // free.
                          if (mutex == nullptr) {
                              return false;
                          }
                          // A zero timeout polls without blocking. WAIT_ABANDONED also grants
                          // ownership, so it counts as taken and must be released too.
                          const DWORD result = WaitForSingleObject(mutex, 0);
                          const bool taken = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
                          if (taken) {
                              ReleaseMutex(mutex);
                          }
                          CloseHandle(mutex);
                          return taken;
                      })
        .get();
}

// The mutex keeps a recursion count. After two Acquires, the first Release lowers the count from 2
// to 1 and the name stays owned. A Release from a thread that does not own it fails, and so does a
// Release once the count is zero.
TEST(NamedMutex, IsRecursiveForItsOwnerAndReleasedOnlyByIt) {
    const std::string name = LockName("recursive");
    std::unique_ptr<NamedLock> lock = MakeLock(name);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(FreeForAnotherThread(name));

    EXPECT_TRUE(lock->Acquire());
    EXPECT_TRUE(lock->Acquire());  // nested exchange (GET RESPONSE)
    EXPECT_FALSE(FreeForAnotherThread(name));
    // Another thread cannot release what it does not own.
    EXPECT_EQ(std::async(std::launch::async, [&] { return lock->Release(); }).get(), false);
    EXPECT_TRUE(lock->Release());
    EXPECT_FALSE(FreeForAnotherThread(name)) << "the inner release let the outer hold go";
    EXPECT_TRUE(lock->Release());
    EXPECT_TRUE(FreeForAnotherThread(name));
    EXPECT_FALSE(lock->Release());  // not held any more
}

TEST(NamedMutex, OneNameIsOneLockAndLongNamesWork) {
    // "Global\" + 256 characters: longer than MAX_PATH.
    const std::string unique = UniqueName("long");
    // The R padding plus unique always makes 256 characters after the 7-character prefix, so the
    // name is 7 + 256 = 263 characters, whatever length the process id and counter give unique.
    const std::string name = "Global\\" + std::string(256 - unique.size(), 'R') + unique;
    ASSERT_EQ(name.size(), 263u);
    // Two objects made from one name open the same kernel mutex, so once first holds it no other
    // thread can take it by that name.
    std::unique_ptr<NamedLock> first = MakeLock(name);
    std::unique_ptr<NamedLock> second = MakeLock(name);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(first->Acquire());
    EXPECT_FALSE(FreeForAnotherThread(name));
    // second never acquired, and it runs on a thread that does not own the mutex, so its Release
    // returns false.
    EXPECT_EQ(std::async(std::launch::async, [&] { return second->Release(); }).get(), false);
    EXPECT_TRUE(first->Release());
}

// A claim is a non-recursive hold on the name. A second TryClaimNamedMutex returns HeldElsewhere
// on the claiming thread as well as on another thread. The name frees once the claim object is
// destroyed, whichever thread destroys it.
TEST(NamedMutexClaim, OneHolderPerNameInThisProcessUntilItsObjectGoesOnAnyThread) {
    const std::string name = LockName("claim");
    ClaimAttempt first = TryClaimNamedMutex(name, DeviceLockAttributes().Attributes());
    ASSERT_EQ(first.status, ClaimStatus::Claimed);
    ASSERT_NE(first.claim, nullptr);
    EXPECT_EQ(TryClaimNamedMutex(name, nullptr).status, ClaimStatus::HeldElsewhere);
    EXPECT_EQ(
        std::async(std::launch::async, [&] { return TryClaimNamedMutex(name, nullptr).status; })
            .get(),
        ClaimStatus::HeldElsewhere);
    // Ended on another thread than the one that claimed: a claim is not owned by a thread.
    std::async(std::launch::async, [&] { first.claim.reset(); }).get();
    // Resetting the unique_ptr destroyed the claim, so the same name can be claimed again.
    ClaimAttempt again = TryClaimNamedMutex(name, nullptr);
    EXPECT_EQ(again.status, ClaimStatus::Claimed);
}

// Checks that the descriptor grants access through a null DACL. Where the label could be built, it
// also checks that the SACL holds exactly one low-integrity mandatory label with the no-write-up
// mask.
TEST(LowIntegrityAttributes, NullAccessListAndLowLabelOrNoLabel) {
    LowIntegrityAttributes low;
    SECURITY_ATTRIBUTES* attributes = low.Attributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(attributes->bInheritHandle);
    PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));

    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    // acl starts as a non-null sentinel, so the null check below proves that
    // GetSecurityDescriptorDacl wrote null rather than leaving the value alone.
    PACL acl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(acl, nullptr);  // null access list: everyone has full access

    // present and acl are reused for the SACL query, which overwrites both.
    ASSERT_TRUE(GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted));
    if (low.HasMandatoryLabel()) {
        ASSERT_TRUE(present);
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(acl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, 0, &ace));
        const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
        EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
        SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
        PSID lowSid = nullptr;
        // Builds the low-integrity SID (one subauthority, SECURITY_MANDATORY_LOW_RID) to compare
        // with the label's SID. That SID begins at SidStart inside the ACE, and the const_cast
        // only fits EqualSid's non-const parameter.
        ASSERT_TRUE(AllocateAndInitializeSid(&mandatory, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0,
                                             0, 0, 0, &lowSid));
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&label->SidStart), lowSid));
        FreeSid(lowSid);
    } else {
        // The label could not be built here: the descriptor is used without it.
        EXPECT_FALSE(present);
        // RecordProperty writes the skip into the test's result output, so a run without the label
        // stays visible.
        RecordProperty("mandatory_label", "skipped");
    }
    // Either way the lock is created with these attributes.
    EXPECT_NE(CreateNamedMutex(LockName("attributes"), attributes), nullptr);
}

// Runs the lock holder program (built beside this test) in a second process.
class LockHolder {
  public:
    // The events are named and manual-reset and start unsignalled, so the child can open them by
    // name and a Set stays set however late the other side waits. The child is kov_lock_holder.exe
    // in this program's directory. The arguments follow the order the holder reads from argv: lock
    // name, held event, release event, mode.
    LockHolder(const std::string& lock, const std::string& mode)
        : heldName_(UniqueName("held")), releaseName_(UniqueName("release")) {
        held_ = CreateEventA(nullptr, TRUE, FALSE, heldName_.c_str());
        release_ = CreateEventA(nullptr, TRUE, FALSE, releaseName_.c_str());
        std::string program = ProgramPath();
        program = program.substr(0, program.find_last_of('\\') + 1) + "kov_lock_holder.exe";
        std::string commandLine =
            "\"" + program + "\" " + lock + " " + heldName_ + " " + releaseName_ + " " + mode;
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        // CreateProcessA may write into the command-line buffer, so it gets the string's mutable
        // data() rather than c_str().
        started_ = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                  nullptr, nullptr, &startup, &process_);
    }
    // Setting release first lets a child that is still waiting finish on its own, and the
    // destructor then waits up to 30 s for it. If CreateProcessA failed, there are no process
    // handles, so only the events are closed.
    ~LockHolder() {
        if (started_) {
            SetEvent(release_);
            WaitForSingleObject(process_.hProcess, 30000);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        CloseHandle(held_);
        CloseHandle(release_);
    }
    bool Started() const { return started_; }
    bool WaitHeld() { return WaitForSingleObject(held_, 30000) == WAIT_OBJECT_0; }
    void LetGo() { SetEvent(release_); }
    // The holder's exit code once it ended (within 30 s), else -1.
    long ExitCode() {
        // A timeout or a failed query gives -1, which differs from every code the holder returns.
        DWORD code = 0;
        if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_.hProcess, &code)) {
            return -1;
        }
        return static_cast<long>(code);
    }

  private:
    std::string heldName_;
    std::string releaseName_;
    HANDLE held_ = nullptr;
    HANDLE release_ = nullptr;
    PROCESS_INFORMATION process_ = {};
    bool started_ = false;
};

// Waits for the lock on another thread of this process.
class Waiter {
  public:
    // The thread starts in the member initializer list. thread_ is declared after result_ and
    // done_, so both atomics exist before the thread writes them. done_ is set only after Acquire
    // returns. A successful Acquire is released at once on the waiter's own thread, which is the
    // owning thread.
    explicit Waiter(NamedLock& lock)
        : thread_([this, &lock] {
              result_ = lock.Acquire();
              done_ = true;
              if (result_) {
                  lock.Release();
              }
          }) {}
    // Joining in the destructor keeps the thread from outliving the lock and this object.
    ~Waiter() { Join(); }
    bool Done() const { return done_; }
    // Result joins first, so it waits until Acquire has returned.
    bool Result() {
        Join();
        return result_;
    }

  private:
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::atomic<bool> result_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// While the child holds the lock, the waiter in this process stays blocked. Once the child
// releases, the waiter gets it.
TEST(NamedMutexAcrossProcesses, TheSecondProcessWaitsWhileTheFirstHoldsIt) {
    const std::string name = LockName("shared");
    LockHolder holder(name, "hold");
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(holder.WaitHeld());
    std::unique_ptr<NamedLock> lock = MakeLock(name);
    ASSERT_NE(lock, nullptr);
    {
        Waiter waiter(*lock);
        // A short look: the waiter must still be blocked while the other process holds it.
        Sleep(200);
        EXPECT_FALSE(waiter.Done());
        holder.LetGo();
        EXPECT_TRUE(waiter.Result());
    }
    // Exit code 0 means the child's own Release succeeded.
    EXPECT_EQ(holder.ExitCode(), 0);
}

TEST(NamedMutexAcrossProcesses, TryAcquireIsBusyWhileHeldAndTakesAnAbandonedLock) {
    // Runs once with the child releasing normally and once with it exiting while it owns the
    // mutex. Either way TryAcquire gives Busy while the lock is held and Acquired afterwards, and
    // an abandoned mutex counts as acquired.
    for (const char* ending : {"hold", "abandon"}) {
        const std::string name = LockName(std::string("try-") + ending);
        LockHolder holder(name, ending);
        ASSERT_TRUE(holder.Started());
        ASSERT_TRUE(holder.WaitHeld());
        std::unique_ptr<NamedLock> lock = MakeLock(name);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->TryAcquire(), LockAttempt::Busy) << ending;
        holder.LetGo();
        // ExitCode waits for the child to end, so from here the mutex is released or abandoned and
        // TryAcquire must succeed.
        EXPECT_EQ(holder.ExitCode(), 0) << ending;
        ASSERT_EQ(lock->TryAcquire(), LockAttempt::Acquired) << ending;
        EXPECT_EQ(lock->TryAcquire(), LockAttempt::Acquired) << ending << ": the owner re-enters";
        EXPECT_FALSE(FreeForAnotherThread(name)) << ending;
        // Two successful TryAcquire calls hold two counts, so it takes two Releases before another
        // thread can take the mutex.
        EXPECT_TRUE(lock->Release());
        EXPECT_TRUE(lock->Release());
        EXPECT_TRUE(FreeForAnotherThread(name)) << ending;
    }
}

TEST(NamedMutexAcrossProcesses, AnOwnerThatEndsHoldingItLeavesItAbandonedAndTheWaiterProceeds) {
    const std::string name = LockName("abandoned");
    LockHolder holder(name, "abandon");
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(holder.WaitHeld());
    std::unique_ptr<NamedLock> lock = MakeLock(name);
    ASSERT_NE(lock, nullptr);
    {
        Waiter waiter(*lock);
        holder.LetGo();  // the holder exits without releasing
        // Taking over an abandoned mutex counts as a successful Acquire.
        EXPECT_TRUE(waiter.Result());
    }
    EXPECT_EQ(holder.ExitCode(), 0);  // it ended owning the lock, as asked
}

// A claim ends when the process holding it exits, even though the holder never gave it back.
TEST(NamedMutexAcrossProcesses, AClaimHeldByAnotherProcessEndsWithThatProcess) {
    const std::string name = LockName("claimed");
    LockHolder holder(name, "claim");
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(holder.WaitHeld());
    EXPECT_EQ(TryClaimNamedMutex(name, nullptr).status, ClaimStatus::HeldElsewhere);
    holder.LetGo();  // the holder exits with its claim never given back
    EXPECT_EQ(holder.ExitCode(), 0);
    EXPECT_EQ(TryClaimNamedMutex(name, nullptr).status, ClaimStatus::Claimed);
}

}  // namespace
}  // namespace kov::platform::windows_backend
