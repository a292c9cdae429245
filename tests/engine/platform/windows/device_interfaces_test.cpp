#include "windows/device_interfaces.h"

#include <gtest/gtest.h>

#include "platform.h"

namespace kov::platform::windows_backend {
namespace {

// Wine has no CD-ROM device interfaces: the set is obtained and holds nothing.
TEST(DeviceInterfaces, EnumerationWithoutDevicesIsAnEmptyList) {
    const auto paths = EnumerateInterfacePaths(kCdromInterfaceClass);
    ASSERT_TRUE(paths.has_value()) << "SetupDiGetClassDevsA failed: " << GetLastError();
    EXPECT_TRUE(paths->empty());
    EXPECT_EQ(CreateNativeBus()->EnumerateCdromPaths(), paths);
}

TEST(DeviceOpen, OpensAnExistingPathSharedAndRefusesAMissingOne) {
    std::unique_ptr<DeviceBus> platform = CreateNativeBus();
    char directory[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
    ASSERT_NE(GetTempFileNameA(directory, "kov", 0, path), 0u);

    KovHandle first = platform->OpenDevice(path);
    ASSERT_NE(first, KOV_INVALID_HANDLE);
    KovHandle second = platform->OpenDevice(path);  // shared reading and writing
    ASSERT_NE(second, KOV_INVALID_HANDLE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(first, "kov", 3, &written, nullptr));  // opened for writing
    EXPECT_TRUE(platform->CloseDevice(first));
    EXPECT_TRUE(platform->CloseDevice(second));
    EXPECT_FALSE(platform->CloseDevice(KOV_INVALID_HANDLE));
    DeleteFileA(path);

    // OPEN_EXISTING: a path that does not exist is not created.
    EXPECT_EQ(platform->OpenDevice(path), KOV_INVALID_HANDLE);
    EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace kov::platform::windows_backend
