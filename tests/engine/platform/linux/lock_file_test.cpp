// The lock-file named lock and named claim: file name, permissions, recursion, exclusion,
// and recovery when the holder dies.
#include "linux/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "temp_tree.h"

namespace kov::platform::linux_backend {
namespace {

// LockFileName puts 'kovformat-lock-' in front and percent-encodes, in upper-case hex, each byte
// outside letters, digits, '_' and '.', so backslash, '/', '#', '&', '?', blank and 0xFF all
// become %XX and no separator can reach the file name.
TEST(LockFileName, EscapesEverythingOutsideThePortableSet) {
    EXPECT_EQ(LockFileName(R"(Global\RR?Rusbstor#cdrom&ven_usb&prod_token_zaridezu&rev_1.00)"),
              "kovformat-lock-Global%5CRR%3FRusbstor%23cdrom%26ven_usb%26prod_token_zaridezu%26"
              "rev_1.00");
    EXPECT_EQ(LockFileName("Global\\/dev/sr0#cdrom"),
              "kovformat-lock-Global%5C%2Fdev%2Fsr0%23cdrom");
    EXPECT_EQ(LockFileName("a b\xff"), "kovformat-lock-a%20b%FF");
}

// 255 '#' alone would encode to 765 characters; the name is held to exactly 255, the usual limit
// for one file name component, and still differs when only the last byte differs.
TEST(LockFileName, LongNamesFitAFileNameAndStayDistinct) {
    const std::string base = "Global\\" + std::string(255, '#');
    const std::string a = LockFileName(base + "a");
    const std::string b = LockFileName(base + "b");
    EXPECT_EQ(a.size(), 255u);
    EXPECT_EQ(b.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('/'), std::string::npos);
}

class LockFileTest : public TempTree {
  protected:
    // Lock files sit directly in root, the directory passed to CreateLockFile.
    std::string FilePath(const std::string& name) const {
        return (root / LockFileName(name)).string();
    }
    // Whether another open file description could take the flock right now.
    bool FreeForOthers(const std::string& name) const {
        // A fresh open gives a new open file description, whose flock conflicts with the one the
        // lock object holds even inside this process; LOCK_NB makes the probe return at once, and
        // close drops the flock if the probe got it.
        const int fd = open(FilePath(name).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }
};

TEST_F(LockFileTest, IsCreatedReadableAndWritableForEveryAccount) {
    // With umask 077 a plain create would lose the group and other bits; the 0666 check shows the
    // mode is set regardless, and the old umask is put back at once so other tests are not
    // affected.
    const mode_t previous = umask(077);
    auto lock = CreateLockFile(root.string(), "Global\\x");
    umask(previous);
    ASSERT_NE(lock, nullptr);
    struct stat status {};
    ASSERT_EQ(stat(FilePath("Global\\x").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    // A second object of the same name opens the same file.
    EXPECT_NE(CreateLockFile(root.string(), "Global\\x"), nullptr);
}

// A symlink already standing at the lock file's name is refused instead of followed, and a
// directory that does not exist gives nullptr.
TEST_F(LockFileTest, RefusesAPlantedSymlinkAndAMissingDirectory) {
    File("target");
    std::filesystem::create_symlink(root / "target", FilePath("Global\\s"));
    EXPECT_EQ(CreateLockFile(root.string(), "Global\\s"), nullptr);
    EXPECT_EQ(CreateLockFile((root / "missing").string(), "Global\\s"), nullptr);
}

// Acquire by the owning thread counts re-entries, and the flock stays held until the releases
// match the acquires; a Release from another thread fails and leaves the count as it was, so two
// more releases are still needed.
TEST_F(LockFileTest, IsRecursiveForItsOwnerAndHeldUntilTheLastRelease) {
    auto lock = CreateLockFile(root.string(), "Global\\r");
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->Acquire());
    ASSERT_TRUE(lock->Acquire());  // GET RESPONSE re-enters
    EXPECT_FALSE(FreeForOthers("Global\\r"));
    bool fromOtherThread = true;
    std::thread([&] { fromOtherThread = lock->Release(); }).join();
    EXPECT_FALSE(fromOtherThread);  // only the owner releases
    EXPECT_TRUE(lock->Release());
    EXPECT_FALSE(FreeForOthers("Global\\r"));
    EXPECT_TRUE(lock->Release());
    EXPECT_TRUE(FreeForOthers("Global\\r"));
    EXPECT_FALSE(lock->Release());  // not held
}

// Another thread using the same object is Busy through the in-process check, and a second object
// is Busy through the flock on its own open file description; it gets the lock only after both of
// the owner's releases.
TEST_F(LockFileTest, TryAcquireIsBusyWhileAnotherHoldsItAndNeverWaits) {
    auto lock = CreateLockFile(root.string(), "Global\\n");
    auto other = CreateLockFile(root.string(), "Global\\n");  // as another process opens it
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(lock->TryAcquire(), LockAttempt::Acquired);
    EXPECT_EQ(lock->TryAcquire(), LockAttempt::Acquired);  // the owner re-enters
    LockAttempt fromOtherThread = LockAttempt::Acquired;
    std::thread([&] { fromOtherThread = lock->TryAcquire(); }).join();
    EXPECT_EQ(fromOtherThread, LockAttempt::Busy);
    EXPECT_EQ(other->TryAcquire(), LockAttempt::Busy) << "the flock excludes the other file";
    EXPECT_TRUE(lock->Release());
    EXPECT_EQ(other->TryAcquire(), LockAttempt::Busy) << "still held once";
    EXPECT_TRUE(lock->Release());
    ASSERT_EQ(other->TryAcquire(), LockAttempt::Acquired);
    EXPECT_FALSE(FreeForOthers("Global\\n"));
    EXPECT_TRUE(other->Release());
    EXPECT_TRUE(FreeForOthers("Global\\n"));
}

// flock gives no exclusion between threads sharing one open file description, so this checks the
// object's own exclusion: inside counts the threads in the section, and any value other than 1
// after the increment is an overlap.
TEST_F(LockFileTest, SerialisesThreadsOfOneProcess) {
    auto lock = CreateLockFile(root.string(), "Global\\t");
    ASSERT_NE(lock, nullptr);
    int inside = 0;
    int overlaps = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            lock->Acquire();
            if (++inside != 1) {
                ++overlaps;
            }
            --inside;
            lock->Release();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(overlaps, 0);
}

// A claim uses a file of its own, apart from the lock of the same name, and holds it for as long
// as its object lives; a second claim of that name from any thread of the process is
// HeldElsewhere, while other names are unaffected.
TEST_F(LockFileTest, AClaimExcludesEveryOtherClaimOfItsNameUntilItsObjectGoes) {
    ClaimAttempt first = TryClaimFile(root.string(), "Global\\c");
    ASSERT_EQ(first.status, ClaimStatus::Claimed);
    ASSERT_NE(first.claim, nullptr);
    EXPECT_TRUE(std::filesystem::exists(root / ClaimFileName("Global\\c")));
    EXPECT_NE(ClaimFileName("Global\\c"), LockFileName("Global\\c"));
    // The lock of the same name is another object, free.
    ASSERT_NE(CreateLockFile(root.string(), "Global\\c"), nullptr);
    EXPECT_TRUE(FreeForOthers("Global\\c"));

    // A second claim in this process, from this thread or another, is refused.
    EXPECT_EQ(TryClaimFile(root.string(), "Global\\c").status, ClaimStatus::HeldElsewhere);
    ClaimStatus fromThread = ClaimStatus::Claimed;
    std::thread([&] { fromThread = TryClaimFile(root.string(), "Global\\c").status; }).join();
    EXPECT_EQ(fromThread, ClaimStatus::HeldElsewhere);
    EXPECT_EQ(TryClaimFile(root.string(), "Global\\other").status, ClaimStatus::Claimed);
    // Any thread may end it.
    std::thread([&] { first.claim.reset(); }).join();
    EXPECT_EQ(TryClaimFile(root.string(), "Global\\c").status, ClaimStatus::Claimed);
    // Failed carries the errno, here ENOENT for the missing directory.
    const ClaimAttempt missing = TryClaimFile((root / "missing").string(), "Global\\c");
    EXPECT_EQ(missing.status, ClaimStatus::Failed);
    EXPECT_EQ(missing.osError, ENOENT);
}

// A lock or claim held by a process that dies without letting go is free again: the kernel
// drops a dead process's flocks.
TEST_F(LockFileTest, ALockOrClaimLeftByADeadHolderIsRecovered) {
    struct Kind {
        const char* name;
        std::function<bool()> takeInChild;   // holds until the process ends
        std::function<bool()> takeInParent;  // true when it was free
    };
    // These are declared outside the lambdas so the child's lock or claim outlives takeInChild and
    // stays held until the child exits.
    std::unique_ptr<NamedLock> childLock;
    ClaimAttempt childClaim;
    const Kind kinds[] = {
        {"lock",
         [&] {
             childLock = CreateLockFile(root.string(), "Global\\d");
             return childLock && childLock->Acquire();
         },
         [&] { return FreeForOthers("Global\\d"); }},
        {"claim",
         [&] {
             childClaim = TryClaimFile(root.string(), "Global\\d");
             return childClaim.status == ClaimStatus::Claimed;
         },
         [&] { return TryClaimFile(root.string(), "Global\\d").status == ClaimStatus::Claimed; }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // The child writes 'y' or 'n' on held once it has taken the lock or claim, and blocks
        // reading release until the parent closes its write end.
        int held[2], release[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each side closes the pipe ends it does not use, so that the parent closing
            // release[1] gives the child end-of-file.
            close(held[0]);
            close(release[1]);
            const char ok = kind.takeInChild() ? 'y' : 'n';
            if (write(held[1], &ok, 1) != 1) {
                _exit(2);
            }
            char none;
            [[maybe_unused]] ssize_t got = read(release[0], &none, 1);  // until the parent closes
            _exit(0);  // dies holding it: no release, no destructor
        }
        close(held[1]);
        close(release[0]);
        char ok = 0;
        ASSERT_EQ(read(held[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        // While the child lives the parent's attempt must fail; for the lock this is the
        // FreeForOthers probe, for the claim a TryClaimFile.
        EXPECT_FALSE(kind.takeInParent()) << "held by the live child";
        close(release[1]);
        int status = 0;
        // waitpid makes sure the child is gone before the second attempt, so its flock has been
        // dropped when the parent tries again.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_TRUE(kind.takeInParent()) << "the kernel dropped the dead holder's flock";
        close(held[0]);
    }
}

}  // namespace
}  // namespace kov::platform::linux_backend
