/*
 * Loads one section of the tool's settings file per call into SettingValues and reports the first
 * problem as a SettingsFailure. LoadSettings locates the file (beside the program when host
 * services are given), reads it into a WipedBuffer and hands it to the CIniFile store. It then
 * dispatches to the loader for the section, which checks its keys in a fixed order and stops at
 * the first failure. The helpers around it derive file and directory names, parse decimal counts
 * and probe the files the settings name.
 */
#include "tool_settings.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "path_rules.h"
#include "platform.h"
#include "regular_file.h"
#include "secure_wipe.h"

namespace kov::config {
namespace {

// Value words are compared after lower-casing, so any letter case is accepted.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsMissing(const std::string& value) {
    return value == INI_VALUE_MISSING;
}

// Why a file named by the settings cannot be used: "" when it is a regular file that opens
// for reading. A FIFO, a device or a directory is refused by its type, without waiting.
std::string FileProblem(const std::string& path) {
    platform::RegularFile file;
    return platform::FileStatusText(file.Open(path));
}

// Keeps the low 8 bits, so 300 becomes 44 and 256 becomes 0.
std::uint8_t LowByte(std::int32_t n) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) & 0xFFu);
}

}  // namespace

// Section titles exactly as written in the file's headers. An unknown value gives "", which no
// loaded section can have, since the store refuses empty names.
const char* SectionName(SettingsSection section) {
    switch (section) {
        case SettingsSection::FormatOptions:
            return "Format Options";
        case SettingsSection::IsoFileOptions:
            return "ISOFile Options";
        case SettingsSection::PkiParameters:
            return "PKI Parameters";
    }
    return "";
}

std::string DirectoryOf(const std::string& path) {
    // Scans backward for the last separator and keeps it, so "C:\tools\kov.exe" gives "C:\tools\"
    // on Windows. A name with no separator gives "".
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) {
            return path.substr(0, i);
        }
    }
    return {};
}

std::optional<std::string> IniPathForProgram(const std::string& programPath) {
    const std::string directory = DirectoryOf(programPath);
    std::string name = programPath.substr(directory.size());
    if (name.empty()) {
        return std::nullopt;
    }
    // Only the file name's own extension is replaced: a dot in a directory name is not one.
    const std::size_t dot = name.rfind('.');
    // dot > 0 keeps a leading dot, so "/opt/kov/tool.bin" becomes "/opt/kov/tool.ini" and ".kov"
    // becomes ".kov.ini". A path ending in a separator has no name and yields nullopt.
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return directory + name + ".ini";
}

std::int32_t ParseDecimal(const std::string& text) {
    std::size_t i = 0;
    // Skips space and TAB through CR, then reads one optional sign. Digits are read up to the
    // first non-digit, so "12abc" gives 12 and text without digits gives 0.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping at 2^31 keeps the int64 from overflowing on any length. A positive value then
        // stops at INT32_MAX, while a negative one may reach INT32_MIN: "-99999999999" gives
        // -2147483648.
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), kMax + 1);
    }
    const std::int64_t n = negative ? -magnitude : std::min(magnitude, kMax);
    return static_cast<std::int32_t>(n);
}

// With host services the file is located anew from the program path on every read. The path
// constructor's path is used unchanged.
ToolSettings::ToolSettings(platform::HostServices& services) : services_(&services) {}

ToolSettings::ToolSettings(std::string iniPath) : iniPath_(std::move(iniPath)) {}

bool ToolSettings::Fail(std::optional<std::string> key, std::string reason, bool unreadable) {
    // Always returns false, so loaders can return it directly. The section reported is the one set
    // by the latest LoadSettings.
    failure_ =
        SettingsFailure{SectionName(current_), std::move(key), std::move(reason), unreadable};
    return false;
}

bool ToolSettings::LoadSettings(SettingsSection section) {
    current_ = section;
    failure_.reset();
    // Each section load reads and parses the file again, while values_ keeps the fields set by
    // earlier sections.
    if (!LocateAndRead()) {
        return false;
    }
    const CIniSection* found = store_.GetSection(SectionName(section));
    if (found == nullptr) {
        return Fail(std::nullopt, "missing section");
    }
    switch (section) {
        case SettingsSection::FormatOptions:
            return LoadFormatOptions(*found);
        case SettingsSection::IsoFileOptions:
            return LoadIsoFileOptions(*found);
        case SettingsSection::PkiParameters:
            return LoadPkiParameters(*found);
    }
    return Fail(std::nullopt, "unknown section");
}

bool ToolSettings::ReadFile() {
    failure_.reset();
    return LocateAndRead();
}

bool ToolSettings::LocateAndRead() {
    if (services_ != nullptr) {
        const std::string program = services_->ProgramPath();
        if (program.empty()) {
            iniPath_.clear();
            return Fail(std::nullopt, "program path unknown", true);
        }
        const std::optional<std::string> ini = IniPathForProgram(program);
        if (!ini) {
            iniPath_.clear();
            return Fail(std::nullopt, "program path has no file name: " + program, true);
        }
        iniPath_ = *ini;
    }
    // Taken from the settings file's own path before opening, so image and signature names resolve
    // next to the settings file.
    values_.programDirectory = DirectoryOf(iniPath_);

    platform::RegularFile file;
    const platform::FileStatus opened = file.Open(iniPath_);
    // unreadable is true when the file cannot be located, opened or read, and false when its
    // content is refused.
    if (opened != platform::FileStatus::Ok) {
        return Fail(std::nullopt, std::string(platform::FileStatusText(opened)) + ": " + iniPath_,
                    true);
    }
    // One zero byte always follows the bytes read.
    WipedBuffer<char> buffer(SETTINGS_FILE_MAX_BYTES + 1);
    // A larger file is not refused: only its first SETTINGS_FILE_MAX_BYTES bytes are read and
    // parsed.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), SETTINGS_FILE_MAX_BYTES));
    if (file.ReadAt(0, buffer.data(), count) != platform::FileStatus::Ok) {
        return Fail(std::nullopt, "file cannot be read: " + iniPath_, true);
    }
    if (count == 0) {
        return Fail(std::nullopt, "file is empty: " + iniPath_);
    }
    if (!store_.LoadFromBuffer(buffer.data(), count)) {
        return Fail(std::nullopt, "file is not valid settings text: " + store_.LastError().reason);
    }
    return true;
}

bool ToolSettings::LoadFormatOptions(const CIniSection& s) {
    const std::pair<const char*, bool*> keys[] = {
        {"BatchFormat", &values_.autoBatch},
        {"PKIFormat", &values_.pkiFormat},
        {"UpdateISO", &values_.updateIso},
    };
    std::string raw[3];
    for (std::size_t i = 0; i < 3; ++i) {
        raw[i] = s.GetValue(keys[i].first);
    }
    // All three values are fetched and all are checked for emptiness before any word is parsed, so
    // an empty value is reported ahead of an earlier bad word.
    for (std::size_t i = 0; i < 3; ++i) {
        if (raw[i].empty()) {
            return Fail(keys[i].first, "empty value");
        }
    }
    // Each flag is set as soon as its word is read; a later bad word keeps earlier flags.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string word = LowerAscii(raw[i]);
        if (word == "true") {
            *keys[i].second = true;
        } else if (word == "false") {
            *keys[i].second = false;
        } else {
            // A missing key yields the non-empty sentinel text, which passes the empty check and
            // is reported here as missing.
            return Fail(keys[i].first,
                        IsMissing(raw[i]) ? "missing key" : "value must be true or false");
        }
    }
    return true;
}

bool ToolSettings::LoadIsoFileOptions(const CIniSection& s) {
    const std::string isoName = s.GetValue("ISOName");
    const std::string sigName = s.GetValue("SIGName");
    // The raw names are stored first, so after a failure below the fields hold the unresolved
    // names.
    values_.isoPath = isoName;
    values_.sigPath = sigName;
    if (isoName.empty()) {
        return Fail("ISOName", "empty value");
    }
    if (sigName.empty()) {
        return Fail("SIGName", "empty value");
    }
    values_.isoPath = ResolveSettingsPath(values_.programDirectory, isoName);
    values_.sigPath = ResolveSettingsPath(values_.programDirectory, sigName);
    const std::tuple<const char*, const std::string&, const std::string&> files[] = {
        {"ISOName", isoName, values_.isoPath},
        {"SIGName", sigName, values_.sigPath},
    };
    // Both lengths are checked before either file is opened, and the image file is probed before
    // the signature file.
    for (const auto& [key, name, path] : files) {
        if (path.size() > PATH_MAX_LENGTH) {
            return Fail(key, "value longer than its field");
        }
    }
    for (const auto& [key, name, path] : files) {
        if (const std::string problem = FileProblem(path); !problem.empty()) {
            // A missing key's sentinel text is tried as a file name like any other value.
            return Fail(key, IsMissing(name) ? "missing key" : problem + ": " + path);
        }
    }
    return true;
}

bool ToolSettings::LoadPkiParameters(const CIniSection& s) {
    // The PINs and the label are stored before any check, so a failed load can leave them,
    // sentinel included, in values_.
    values_.soPin = s.GetValue("SOPIN");
    values_.userPin = s.GetValue("UserPIN");
    values_.tokenName = s.GetValue("TokenName");
    const std::string soRetry = s.GetValue("SOPINRetry");
    const std::string userRetry = s.GetValue("UserPINRetry");
    const std::string rsaCount = s.GetValue("RSACount");
    const std::pair<const char*, const std::string&> texts[] = {
        {"SOPIN", values_.soPin}, {"UserPIN", values_.userPin}, {"TokenName", values_.tokenName},
        {"SOPINRetry", soRetry},  {"UserPINRetry", userRetry},  {"RSACount", rsaCount},
    };
    for (const auto& [key, value] : texts) {
        if (value.empty()) {
            return Fail(key, "empty value");
        }
    }
    // A missing PIN or label would otherwise reach the token as the store's missing-key
    // text. (A missing number reads as 0, the engine's default, and passes.)
    for (std::size_t i = 0; i < 3; ++i) {
        if (IsMissing(texts[i].second)) {
            return Fail(texts[i].first, "missing key");
        }
    }
    // A missing number reads as the sentinel text, which has no digits: 0, the default.
    values_.soPinRetry = LowByte(ParseDecimal(soRetry));
    values_.userPinRetry = LowByte(ParseDecimal(userRetry));
    values_.rsaCount = LowByte(ParseDecimal(rsaCount));

    const std::pair<const char*, std::size_t> limits[] = {
        {"SOPIN", PIN_MAX_LENGTH},
        {"UserPIN", PIN_MAX_LENGTH},
        {"TokenName", TOKEN_NAME_MAX_LENGTH},
    };
    // The first three entries of texts and limits name the same keys in the same order, and both
    // loops index them together.
    for (std::size_t i = 0; i < 3; ++i) {
        if (texts[i].second.size() > limits[i].second) {
            return Fail(limits[i].first, "value longer than its field");
        }
    }
    // Checked on the wrapped byte, so "256" reads as 0 and passes.
    if (values_.soPinRetry > PIN_RETRY_MAX) {
        return Fail("SOPINRetry", "retry limit above 15");
    }
    if (values_.userPinRetry > PIN_RETRY_MAX) {
        return Fail("UserPINRetry", "retry limit above 15");
    }
    return true;
}

}  // namespace kov::config
