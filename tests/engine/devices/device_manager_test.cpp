// Discovery, naming, listing, opening and closing of tokens, and the device lock's name,
// against the scripted fake platform.
#include "devices/device_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "token_paths.h"

namespace kov::devices {
namespace {

using testing::FakeDevice;
using testing::FakePlatform;
using testing::TokenPath;

// The kind is printed as four lowercase hex digits and the number in decimal without padding: kind
// 0x1abc and number 12 give "KX 1abc VSCR 12".
TEST(TokenName, FormatsKindInHexAndNumberInDecimal) {
    EXPECT_EQ(TokenName(TOKEN_KIND_CDROM, 1), "KX 0004 VSCR 1");
    EXPECT_EQ(TokenName(0x1abc, 12), "KX 1abc VSCR 12");
}

// Six devices: token 1, a drive with another product, a token path on bus type 11, one whose open
// fails, one whose query fails, and token 5. Only tokens 1 and 5 are named, as numbers 1 and 2.
TEST(EnumerateTokens, NamesTokensInInterfaceOrderAndSkipsWhatIsNoToken) {
    FakePlatform fake;
    fake.AddDevice({TokenPath(1)});
    fake.AddDevice({R"(\\?\usbstor#cdrom&ven_usb&prod_other_drive&rev_1.00#5&1#{53f56308})"});
    fake.AddDevice({TokenPath(2), /*busType=*/11});  // right identifier, not on USB
    fake.AddDevice({TokenPath(3), platform::kBusTypeUsb, /*openFails=*/true});
    fake.AddDevice({TokenPath(4), platform::kBusTypeUsb, false, /*queryFails=*/true});
    fake.AddDevice({TokenPath(5)});
    DeviceManager manager(fake);
    manager.InitializeDevices();

    // The unopenable drive does not end the scan; nothing that is no token uses a number.
    EXPECT_EQ(manager.TokenNames(), (std::vector<std::string>{"KX 0004 VSCR 1", "KX 0004 VSCR 2"}));
    KovHandle first = KOV_INVALID_HANDLE, second = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &first), DeviceStatus::Ok);
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 2", &second), DeviceStatus::Ok);
    EXPECT_EQ(fake.PathOfHandle(first), TokenPath(1));
    EXPECT_EQ(fake.PathOfHandle(second), TokenPath(5));
    // Handles of the drives that are no tokens were closed again: three opened, three closed.
    EXPECT_EQ(fake.ClosedHandles().size(), 3u);
    manager.InitializeDevices();  // already initialised: no second scan
    // Still six opens, one per device, from the first scan only.
    EXPECT_EQ(fake.OpenedPaths().size(), 6u);
}

TEST(EnumerateTokens, APathListedTwiceGetsOneEntry) {
    FakePlatform fake;
    fake.AddDevice({TokenPath(1)});
    // Only token 1 exists, but the enumeration lists its path twice.
    fake.SetEnumerationOrder({TokenPath(1), TokenPath(1)});
    DeviceManager manager(fake);
    manager.InitializeDevices();
    EXPECT_EQ(manager.TokenNames(), std::vector<std::string>{"KX 0004 VSCR 1"});
    // Exactly one handle is closed, and the single entry keeps its handle open.
    EXPECT_EQ(fake.ClosedHandles().size(), 1u);
}

TEST(EnumerateTokens, AFailedEnumerationLeavesAnEmptyListAndStillSucceeds) {
    FakePlatform fake;
    fake.AddDevice({TokenPath(1)});
    fake.failEnumeration = true;
    DeviceManager manager(fake);
    // InitializeDevices reports nothing, and the list simply stays empty.
    manager.InitializeDevices();
    EXPECT_TRUE(manager.TokenNames().empty());
}

// Plain byte order: "10" sorts before "2" because '1' is less than '2'.
TEST(TokenNames, OrdersNamesByteWise) {
    FakePlatform fake;
    for (int i = 1; i <= 10; ++i) {
        fake.AddDevice({TokenPath(i)});
    }
    DeviceManager manager(fake);
    manager.InitializeDevices();
    const auto names = manager.TokenNames();
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names[0], "KX 0004 VSCR 1");
    EXPECT_EQ(names[1], "KX 0004 VSCR 10");
    EXPECT_EQ(names[2], "KX 0004 VSCR 2");
}

// Tokens 1 and 2 are discovered, and their handles stay open from the scan.
class OpenedManager : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.AddDevice({TokenPath(1)});
        fake.AddDevice({TokenPath(2)});
        manager.InitializeDevices();
    }
    FakePlatform fake;
    DeviceManager manager{fake};
};

// A second OpenToken of the same name returns the same handle with no new open, and its lock is
// created only once.
TEST_F(OpenedManager, OpenTokenHandsOutTheOpenHandleAndCreatesItsTokensLockOnce) {
    KovHandle a = KOV_INVALID_HANDLE, b = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &a), DeviceStatus::Ok);
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &b), DeviceStatus::Ok);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fake.OpenedPaths().size(), 2u);  // only the discovery opens
    EXPECT_EQ(fake.LockNames(), std::vector<std::string>{DeviceLockName(TokenPath(1))});
    // Each token has its own lock, named from its own path.
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 2", nullptr), DeviceStatus::Ok);
    EXPECT_EQ(fake.LockNames(), (std::vector<std::string>{DeviceLockName(TokenPath(1)),
                                                          DeviceLockName(TokenPath(2))}));
    EXPECT_EQ(manager.LockNames(), (std::vector<std::string>{DeviceLockName(TokenPath(1)),
                                                             DeviceLockName(TokenPath(2))}));
}

// Neither an unknown name nor a raw path changes anything: the handle stays invalid, the list
// stays the same and no lock is made.
TEST_F(OpenedManager, OpenTokenOfAnUnknownNameFailsWithoutAddingAnEntry) {
    KovHandle handle = KOV_INVALID_HANDLE;
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 9", &handle), DeviceStatus::UnknownToken);
    // A path is no name.
    EXPECT_EQ(manager.OpenToken(TokenPath(1), &handle), DeviceStatus::UnknownToken);
    EXPECT_EQ(handle, KOV_INVALID_HANDLE);
    EXPECT_EQ(manager.TokenNames(), (std::vector<std::string>{"KX 0004 VSCR 1", "KX 0004 VSCR 2"}));
    EXPECT_TRUE(fake.LockNames().empty());
}

// The handle is written before the lock fails, so the caller holds a handle even though the status
// is NoLock.
TEST_F(OpenedManager, AFailedLockCreationFailsAfterHandingOutTheHandle) {
    fake.lockCreationFails = true;
    KovHandle handle = KOV_INVALID_HANDLE;
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), DeviceStatus::NoLock);
    EXPECT_NE(handle, KOV_INVALID_HANDLE);
    EXPECT_TRUE(manager.LockNames().empty());
}

// Only the handle OpenToken returned is known. An invalid handle or the arbitrary value 7 is
// rejected, and so is the same handle after a successful close, which also drops its lock.
TEST_F(OpenedManager, CloseTokenStatuses) {
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), DeviceStatus::Ok);
    EXPECT_EQ(manager.CloseToken(KOV_INVALID_HANDLE), DeviceStatus::UnknownHandle);
    EXPECT_EQ(manager.CloseToken(reinterpret_cast<KovHandle>(7)), DeviceStatus::UnknownHandle);
    EXPECT_EQ(manager.CloseToken(handle), DeviceStatus::Ok);
    EXPECT_TRUE(manager.LockNames().empty());
    EXPECT_EQ(manager.CloseToken(handle), DeviceStatus::UnknownHandle);
    // The entry stays; opening it again reopens its path and makes a new lock from it.
    EXPECT_EQ(manager.TokenNames().size(), 2u);
    KovHandle reopened = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 2", nullptr), DeviceStatus::Ok);
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &reopened), DeviceStatus::Ok);
    EXPECT_NE(reopened, KOV_INVALID_HANDLE);
    EXPECT_EQ(fake.PathOfHandle(reopened), TokenPath(1));
    // Token 1's lock went with its CloseToken and is made again when it is reopened.
    EXPECT_EQ(fake.LockNames(),
              (std::vector<std::string>{DeviceLockName(TokenPath(1)), DeviceLockName(TokenPath(2)),
                                        DeviceLockName(TokenPath(1))}));
}

// Even after a failed platform close, a second close is UnknownHandle, while the lock stays
// recorded.
TEST_F(OpenedManager, AFailedCloseMarksTheEntryNotOpenAndKeepsTheLock) {
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), DeviceStatus::Ok);
    fake.closeFails = true;
    EXPECT_EQ(manager.CloseToken(handle), DeviceStatus::CloseFailed);
    EXPECT_EQ(manager.CloseToken(handle), DeviceStatus::UnknownHandle);
    EXPECT_FALSE(manager.LockNames().empty());
}

// The entry outlives its device: once the path is gone, reopening fails and the out handle stays
// invalid.
TEST_F(OpenedManager, AnEntryThatCannotBeReopenedFails) {
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), DeviceStatus::Ok);
    ASSERT_EQ(manager.CloseToken(handle), DeviceStatus::Ok);
    fake.RemoveDevice(TokenPath(1));
    KovHandle again = KOV_INVALID_HANDLE;
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 1", &again), DeviceStatus::OpenFailed);
    EXPECT_EQ(again, KOV_INVALID_HANDLE);
}

// Token 1 was already closed, so Finalize closes only token 2's handle from the scan.
// InitializeDevices afterwards runs a fresh scan.
TEST_F(OpenedManager, FinalizeClosesEveryOpenHandleAndEmptiesTheList) {
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), DeviceStatus::Ok);
    ASSERT_EQ(manager.CloseToken(handle), DeviceStatus::Ok);
    const size_t closedBefore = fake.ClosedHandles().size();
    manager.FinalizeDevices();
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1);  // only the one still open
    EXPECT_TRUE(manager.TokenNames().empty());
    manager.InitializeDevices();  // a new scan after finalising
    EXPECT_EQ(manager.TokenNames().size(), 2u);
}

// The path is cut to 256 characters, then each backslash becomes 'R', then the prefix is added: a
// 300-character path gives 7 plus 256 characters. With 255 'c' and two backslashes, the cut keeps
// one backslash, which turns into "R".
TEST(DeviceLockName, CutsReplacesBackslashesAndPrefixes) {
    const std::string longPath = std::string(44, 'a') + std::string(256, 'b');
    EXPECT_EQ(DeviceLockName(longPath), "Global\\" + longPath.substr(0, 256));
    EXPECT_EQ(DeviceLockName(longPath).size(), 7u + 256u);
    EXPECT_EQ(DeviceLockName("/dev/sr0#cdrom&ven_usb"), "Global\\/dev/sr0#cdrom&ven_usb");
    EXPECT_EQ(DeviceLockName(R"(\\?\usbstor#cdrom&ven_usb)"),
              R"(Global\RR?Rusbstor#cdrom&ven_usb)");
    // The cut comes before the replacement: a backslash at position 256 is cut away.
    EXPECT_EQ(DeviceLockName(std::string(255, 'c') + "\\\\"),
              "Global\\" + std::string(255, 'c') + "R");
}

}  // namespace
}  // namespace kov::devices
