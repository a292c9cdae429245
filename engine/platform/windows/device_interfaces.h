// Device-interface enumeration on Windows (SetupDi) and the CD-ROM interface class.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kov::platform::windows_backend {

// GUID_DEVINTERFACE_CDROM {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}.
inline constexpr GUID kCdromInterfaceClass = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Interface indices tried per enumeration.
inline constexpr DWORD kMaxInterfaceIndex = 128;

// Blocking (short). The device paths of the present device interfaces of the class, in
// interface-index order (indices 0..127; an index without an interface or whose path
// cannot be read is skipped); nullopt when the interface set cannot be obtained.
std::optional<std::vector<std::string>> EnumerateInterfacePaths(const GUID& interfaceClass);

}  // namespace kov::platform::windows_backend
