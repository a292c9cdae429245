/*
 * Builds Windows-style CD-ROM device paths for Linux nodes and answers two sysfs questions: which
 * SCSI generic node belongs to a block node and whether a device sits under USB. Every look-up
 * goes through roots given by the caller, and filesystem errors come back as nullopt instead of
 * exceptions.
 */
#include "linux/device_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace kov::platform::linux_backend {

namespace fs = std::filesystem;

std::string HardwareId(const std::string& vendor, const std::string& model,
                       const std::string& revision) {
    std::string id = "cdrom&ven_" + vendor + "&prod_" + model + "&rev_" + revision;
    for (char& c : id) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII is lower-cased; bytes of 0x80 and above pass through unchanged.
        if (std::isspace(byte)) {
            c = '_';
        } else if (byte < 0x80) {
            c = static_cast<char>(std::tolower(byte));
        }
    }
    return id;
}

std::string DevicePath(const std::string& node, const std::string& vendor, const std::string& model,
                       const std::string& revision) {
    return node + "#" + HardwareId(vendor, model, revision);
}

std::string NodeOfDevicePath(const std::string& devicePath) {
    // find returns npos when there is no '#', and substr(0, npos) keeps the whole string.
    return devicePath.substr(0, devicePath.find('#'));
}

std::optional<std::string> ScsiGenericNode(const LinuxPaths& paths, const std::string& blockNode) {
    // Only the last path component counts, so "/dev/sr0" and "sr0" reach the same sysfs entry; a
    // name ending in '/' has an empty filename and fails.
    const std::string name = fs::path(blockNode).filename().string();
    if (name.empty()) {
        return std::nullopt;
    }
    const fs::path directory =
        fs::path(paths.sysfsRoot) / "class" / "block" / name / "device" / "scsi_generic";
    std::error_code error;
    std::vector<std::string> generic;
    // The error-code overloads do not throw; a missing directory sets error and the loop body
    // never runs.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.rfind("sg", 0) == 0) {
            generic.push_back(entry);
        }
    }
    if (generic.empty()) {
        return std::nullopt;
    }
    // A SCSI device has one generic node; sort only to be deterministic.
    std::sort(generic.begin(), generic.end());
    return (fs::path(paths.devRoot) / generic.front()).string();
}

std::optional<bool> IsOnUsb(const std::string& sysfsRoot, bool characterDevice, unsigned major,
                            unsigned minor) {
    std::error_code error;
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path link = root / "dev" / (characterDevice ? "char" : "block") /
                          (std::to_string(major) + ":" + std::to_string(minor));
    // The dev link, for example dev/char/21:3, resolves to the real device directory, from which
    // the walk climbs toward the root.
    fs::path device = fs::canonical(link, error);
    if (error) {
        return std::nullopt;
    }
    // Walk up the device hierarchy as udev does for ID_BUS: a USB interface or device
    // above the SCSI device means the drive is on USB.
    for (; device != root && device.has_relative_path(); device = device.parent_path()) {
        const fs::path subsystem = fs::read_symlink(device / "subsystem", error);
        if (!error && subsystem.filename() == "usb") {
            return true;
        }
    }
    return false;
}

}  // namespace kov::platform::linux_backend
