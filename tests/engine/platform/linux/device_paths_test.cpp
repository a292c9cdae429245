// Device paths from udev properties, and the sysfs look-ups (sr -> sg, USB bus) against a
// fake sysfs tree in a temporary directory.
#include "linux/device_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux/linux_bus.h"
#include "temp_tree.h"

namespace kov::platform::linux_backend {
namespace {

// DevicePath appends '#cdrom&ven_…&prod_…&rev_…' to the node, lower-casing the three fields and
// turning blanks into '_'; '+' and '-' stay as they are, and empty fields leave empty values.
TEST(DevicePath, CarriesTheWindowsFormHardwareIdentifier) {
    struct Case {
        const char* node;
        const char* vendor;
        const char* model;
        const char* revision;
        const char* expected;
    };
    const Case cases[] = {
        {"/dev/sr0", "USB", "Token_Zaridezu", "1.00",
         "/dev/sr0#cdrom&ven_usb&prod_token_zaridezu&rev_1.00"},
        // udev normally puts '_' for blanks already; raw blanks are mapped the same way.
        {"/dev/sr1", "USB", "Token Zaridezu", "1.00",
         "/dev/sr1#cdrom&ven_usb&prod_token_zaridezu&rev_1.00"},
        {"/dev/sr2", "HL-DT-ST", "DVD+-RW GHB0N", "A1C0",
         "/dev/sr2#cdrom&ven_hl-dt-st&prod_dvd+-rw_ghb0n&rev_a1c0"},
        {"/dev/sr3", "", "", "", "/dev/sr3#cdrom&ven_&prod_&rev_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DevicePath(c.node, c.vendor, c.model, c.revision), c.expected);
    }
    // NodeOfDevicePath keeps what comes before the first '#', and a path without one comes back
    // whole.
    EXPECT_EQ(NodeOfDevicePath("/dev/sr0#cdrom&ven_usb&prod_x&rev_1#extra"), "/dev/sr0");
    EXPECT_EQ(NodeOfDevicePath("/dev/sg4"), "/dev/sg4");
}

// A USB token at 6:0:0:0 (block sr0, generic sg3) and an ATAPI drive at 0:0:0:0 (block
// sr1, generic sg0), laid out as the kernel does.
class FakeSysfs : public TempTree {
  protected:
    // Each device directory gets a subsystem link into sys/bus, block and scsi_generic children, a
    // sys/class/block link to its block directory, and a sys/dev/char link from its major:minor to
    // its generic directory.
    void SetUp() override {
        TempTree::SetUp();
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
        const std::string token = usb + "/host6/target6:0:0/6:0:0:0";
        const std::string ata =
            "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        for (const char* bus : {"usb", "scsi", "pci"}) {
            Dir(std::string("sys/bus/") + bus);
        }
        // Only the token's ancestors get links to sys/bus/usb; the ATA drive's ancestors get none,
        // and the IsOnUsb test expects sr1's 21:0 to be off USB.
        Link("sys/devices/pci0000:00/0000:00:14.0/subsystem", "sys/bus/pci");
        Link("sys/devices/pci0000:00/0000:00:14.0/usb1/subsystem", "sys/bus/usb");
        Link("sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/subsystem", "sys/bus/usb");
        Link(usb + "/subsystem", "sys/bus/usb");
        for (const auto& [device, block, generic, number] :
             {std::tuple{token, "sr0", "sg3", "21:3"}, std::tuple{ata, "sr1", "sg0", "21:0"}}) {
            Link(device + "/subsystem", "sys/bus/scsi");
            Dir(device + "/block/" + block);
            Dir(device + "/scsi_generic/" + generic);
            Link(device + "/block/" + block + "/device", device);
            Link(std::string("sys/class/block/") + block, device + "/block/" + block);
            Link(std::string("sys/dev/char/") + number, device + "/scsi_generic/" + generic);
        }
        // loop0 has a block entry and a sys/dev/block link but no scsi_generic child, so it maps
        // to no generic node.
        Dir("sys/devices/virtual/block/loop0");
        Link("sys/class/block/loop0", "sys/devices/virtual/block/loop0");
        Link("sys/dev/block/7:0", "sys/devices/virtual/block/loop0");
        // The backend is pointed at the tree through LinuxPaths, so the look-ups never touch the
        // real /sys and /dev.
        paths.sysfsRoot = (root / "sys").string();
        paths.devRoot = (root / "dev").string();
        paths.lockDirectory = root.string();
    }
    LinuxPaths paths;
};

// The result is built on paths.devRoot, so the generic node is named inside the temporary tree.
TEST_F(FakeSysfs, MapsTheBlockNodeToItsScsiGenericNode) {
    EXPECT_EQ(ScsiGenericNode(paths, "/dev/sr0"), paths.devRoot + "/sg3");
    EXPECT_EQ(ScsiGenericNode(paths, "/dev/sr1"), paths.devRoot + "/sg0");
    EXPECT_EQ(ScsiGenericNode(paths, "/dev/loop0"), std::nullopt);  // no generic node
    EXPECT_EQ(ScsiGenericNode(paths, "/dev/sr7"), std::nullopt);    // unknown
}

// The calls pass true with the char numbers of sg3 and sg0 and false with loop0's block number
// 7:0; a number with no entry in the tree gives nullopt, not false.
TEST_F(FakeSysfs, TellsUsbDevicesFromOthers) {
    EXPECT_EQ(IsOnUsb(paths.sysfsRoot, true, 21, 3), true);
    EXPECT_EQ(IsOnUsb(paths.sysfsRoot, true, 21, 0), false);
    EXPECT_EQ(IsOnUsb(paths.sysfsRoot, false, 7, 0), false);
    EXPECT_EQ(IsOnUsb(paths.sysfsRoot, true, 21, 9), std::nullopt);
}

TEST_F(FakeSysfs, OpenDeviceOpensTheGenericNodeReadWrite) {
    // dev/sg3 has to exist as a file because OpenDevice opens the mapped node inside the tree.
    File("dev/sg3");
    File("dev/sr5");  // a drive without a generic node is opened as it is
    auto platform = CreateLinuxBus(paths);
    KovHandle handle = platform->OpenDevice("/dev/sr0#cdrom&ven_usb&prod_token_zaridezu&rev_1.00");
    ASSERT_NE(handle, KOV_INVALID_HANDLE);
    struct stat opened {
    }, expected{};
    ASSERT_EQ(fstat(FdFromHandle(handle), &opened), 0);
    ASSERT_EQ(stat((root / "dev/sg3").c_str(), &expected), 0);
    // Matching inodes prove that the '#…' suffix was dropped and that /dev/sr0 was opened as its
    // generic node sg3.
    EXPECT_EQ(opened.st_ino, expected.st_ino);
    EXPECT_EQ(fcntl(FdFromHandle(handle), F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(platform->QueryBusType(handle), std::nullopt);  // a plain file is no device
    EXPECT_TRUE(platform->CloseDevice(handle));
    // Closing the invalid handle fails.
    EXPECT_FALSE(platform->CloseDevice(KOV_INVALID_HANDLE));

    // sr5 has no sysfs entry and so no generic node; the full path under root is opened as it is.
    handle = platform->OpenDevice((root / "dev/sr5").string() + "#cdrom&ven_x&prod_y&rev_z");
    EXPECT_NE(handle, KOV_INVALID_HANDLE);
    platform->CloseDevice(handle);
    // A node that does not exist and an empty path both give the invalid handle.
    EXPECT_EQ(platform->OpenDevice("/dev/sr0-missing#cdrom"), KOV_INVALID_HANDLE);
    EXPECT_EQ(platform->OpenDevice(""), KOV_INVALID_HANDLE);
}

}  // namespace
}  // namespace kov::platform::linux_backend
