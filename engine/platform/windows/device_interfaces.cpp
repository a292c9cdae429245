#include "windows/device_interfaces.h"

#include <setupapi.h>

#include <cstddef>
#include <vector>

namespace kov::platform::windows_backend {

namespace {

// The interface set, destroyed on every way out.
class DeviceInfoSet {
  public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (valid()) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

  private:
    HDEVINFO set_;
};

// The interface's device path: the detail is asked once for its size, then for the data.
std::optional<std::string> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData) {
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) {
        return std::nullopt;
    }
    // Backed by DWORDs so the detail structure is suitably aligned.
    std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // cbSize is the size of the fixed structure, not of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr,
                                          nullptr)) {
        return std::nullopt;
    }
    // The path is NUL-terminated inside the required size; never read past it.
    const size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    size_t length = 0;
    while (length < room && detail->DevicePath[length] != '\0') {
        ++length;
    }
    return std::string(detail->DevicePath, length);
}

}  // namespace

std::optional<std::vector<std::string>> EnumerateInterfacePaths(const GUID& interfaceClass) {
    static_assert((DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) == 0x12, "enumeration flags");
    DeviceInfoSet set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (DWORD index = 0; index < kMaxInterfaceIndex; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index,
                                         &interfaceData)) {
            continue;
        }
        if (std::optional<std::string> path = InterfacePath(set.get(), interfaceData)) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

}  // namespace kov::platform::windows_backend
