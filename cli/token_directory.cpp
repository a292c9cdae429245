/*
 * Keeps the list of attached tokens. A device path enters only once and only after passing the
 * hardware-id and bus checks, and it leaves when the device is removed. list_ supplies the name
 * that Add and Removed return.
 */
#include "token_directory.h"

#include "devices/token_identity.h"

namespace kov::cli {

bool TokenDirectory::IsToken(const std::string& devicePath) {
    // The engine's test: the token's hardware identifier in the path, and a USB device.
    if (!devices::HasTokenHardwareId(devicePath)) {
        return false;
    }
    // The device is opened only to ask its bus type and is closed straight after. A device that
    // cannot be opened is not taken for a token.
    const KovHandle device = platform_.OpenDevice(devicePath);
    if (device == KOV_INVALID_HANDLE) {
        return false;
    }
    const std::optional<uint32_t> busType = platform_.QueryBusType(device);
    platform_.CloseDevice(device);
    return devices::IsTokenDrive(devicePath, busType);
}

std::optional<std::string> TokenDirectory::Add(const std::string& devicePath) {
    // A path already listed returns nullopt without opening the device again.
    if (list_.FindByPath(devicePath) != list_.End() || !IsToken(devicePath)) {
        return std::nullopt;
    }
    return list_.Add(devices::TOKEN_KIND_CDROM,
                     devices::TokenEntry{devicePath, KOV_INVALID_HANDLE});
}

bool TokenDirectory::Scan() {
    const auto paths = platform_.EnumerateCdromPaths();
    if (!paths) {
        return false;
    }
    // At most kMaxTokenDrives paths are tried, in enumeration order. A failed enumeration returns
    // false and leaves the list unchanged.
    for (std::size_t i = 0; i < paths->size() && i < devices::kMaxTokenDrives; ++i) {
        Add((*paths)[i]);
    }
    return true;
}

std::optional<std::string> TokenDirectory::Arrived(const std::string& devicePath) {
    // Arrival paths are lowered to ASCII lower case before the lookup and the checks.
    return Add(devices::LowerAscii(devicePath));
}

std::optional<std::string> TokenDirectory::Removed(const std::string& devicePath) {
    const auto it = list_.FindByPath(devicePath);
    if (it == list_.End()) {
        return std::nullopt;
    }
    // The name is copied before Erase invalidates the iterator.
    std::string name = it->first;
    list_.Erase(it);
    return name;
}

std::vector<TokenDevice> TokenDirectory::Tokens() const {
    std::vector<TokenDevice> tokens;
    for (const auto& [name, entry] : list_.Entries()) {
        tokens.push_back({name, entry.devicePath});
    }
    return tokens;
}

}  // namespace kov::cli
