#include "token_directory.h"

#include <algorithm>

#include "devices/device_manager.h"

namespace kov::cli {
namespace {

// The engine looks at no more drives than this.
constexpr std::size_t kMaxDrives = 128;

std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

}  // namespace

bool TokenDirectory::IsToken(const std::string& devicePath) {
    // The engine's test: the token's hardware identifier in the path, and a USB device.
    if (devicePath.find(devices::TOKEN_HARDWARE_ID) == std::string::npos) {
        return false;
    }
    const KovHandle device = platform_.bus.OpenDevice(devicePath);
    if (device == KOV_INVALID_HANDLE) {
        return false;
    }
    const std::optional<uint32_t> busType = platform_.bus.QueryBusType(device);
    platform_.bus.CloseDevice(device);
    return busType == platform::kBusTypeUsb;
}

std::optional<std::string> TokenDirectory::Add(const std::string& devicePath) {
    if (list_.FindByPath(devicePath) != list_.End() || !IsToken(devicePath)) {
        return std::nullopt;
    }
    return list_.Add(devices::TOKEN_KIND_CDROM,
                     devices::TokenEntry{devicePath, KOV_INVALID_HANDLE});
}

bool TokenDirectory::Scan() {
    const auto paths = platform_.bus.EnumerateCdromPaths();
    if (!paths) {
        return false;
    }
    for (std::size_t i = 0; i < paths->size() && i < kMaxDrives; ++i) {
        Add((*paths)[i]);
    }
    return true;
}

std::optional<std::string> TokenDirectory::Arrived(const std::string& devicePath) {
    return Add(LowerAscii(devicePath));
}

std::optional<std::string> TokenDirectory::Removed(const std::string& devicePath) {
    const auto it = list_.FindByPath(devicePath);
    if (it == list_.End()) {
        return std::nullopt;
    }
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
