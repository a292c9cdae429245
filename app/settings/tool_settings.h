// The tool's settings: which operations a batch run performs, whether it keeps waiting for
// further tokens, the PKI parameters and the CD-ROM image files, read from one INI file.
//
// The file is named after the program and lies beside it ("kovformat.ini" for kovformat,
// "kovctl.ini" for kovctl), or is named explicitly (kovctl check-config --ini). It is read
// afresh on every LoadSettings and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ini_file.h"

namespace kov::platform {
class HostServices;
}

namespace kov::config {

enum class SettingsSection { FormatOptions = 1, IsoFileOptions = 2, PkiParameters = 3 };

// The INI section name of a SettingsSection ("Format Options", "ISOFile Options",
// "PKI Parameters").
const char* SectionName(SettingsSection section);

// Most bytes of the settings file that are read; the rest of a longer file is ignored.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = 40960;
// Longest values that fit their parameter-block fields with a terminating zero.
inline constexpr std::size_t TOKEN_NAME_MAX_LENGTH = 292;
inline constexpr std::size_t PIN_MAX_LENGTH = 259;
inline constexpr std::size_t PATH_MAX_LENGTH = 259;
// Highest PIN retry limit the token accepts.
inline constexpr unsigned PIN_RETRY_MAX = 15;

// The settings' values. Strings are byte strings in the ANSI code page.
struct SettingValues {
    bool autoBatch = false;         // BatchFormat
    bool pkiFormat = false;         // PKIFormat
    bool updateIso = false;         // UpdateISO
    std::string programDirectory;   // the settings file's directory, with its separator
    std::string isoPath;            // ISOName, resolved against programDirectory
    std::string sigPath;            // SIGName, resolved likewise
    std::string soPin;              // SOPIN
    std::string userPin;            // UserPIN
    std::string tokenName;          // TokenName
    std::uint8_t soPinRetry = 0;    // SOPINRetry, 0-15 (0: the engine's default)
    std::uint8_t userPinRetry = 0;  // UserPINRetry, 0-15
    std::uint8_t rsaCount = 0;      // RSACount (carried, not used by the engine)
};

// Why a LoadSettings call returned false.
struct SettingsFailure {
    std::string section;             // the section being loaded
    std::optional<std::string> key;  // the key at fault, none for file-level failures
    std::string reason;              // short text for operators
    bool fileUnreadable = false;     // the file (or the program's path) could not be had
};

class ToolSettings {
  public:
    // Settings from the INI file named after the running program, beside it. The
    // program's path is asked from the platform on every load.
    explicit ToolSettings(platform::HostServices& services);
    // Settings from the named INI file; relative image names resolve against its directory.
    explicit ToolSettings(std::string iniPath);

    // Reads the file afresh and takes one section's keys into the values, validating them.
    // true when the section was found complete and valid. On false, the values assigned
    // before the failing step keep their new values, the rest are unchanged, and
    // LastFailure() says why. Blocks on file reads only.
    bool LoadSettings(SettingsSection section);
    // Reads and parses the file afresh without taking any section's values, for sections
    // another part of the program reads from Store() ([Records]). false with LastFailure
    // set when the file cannot be found, read or parsed.
    bool ReadFile();

    const SettingValues& Values() const { return values_; }
    // The page's option boxes override the three flags for one showing.
    SettingValues& Values() { return values_; }
    // Why the last LoadSettings failed; nullopt after a success.
    const std::optional<SettingsFailure>& LastFailure() const { return failure_; }
    // The INI path of the last load ("" when the program's path was unknown).
    const std::string& IniPath() const { return iniPath_; }
    // The parsed file of the last load.
    const CIniFile& Store() const { return store_; }

  private:
    bool LocateAndRead();
    bool LoadFormatOptions(const CIniSection& s);
    bool LoadIsoFileOptions(const CIniSection& s);
    bool LoadPkiParameters(const CIniSection& s);
    bool Fail(std::optional<std::string> key, std::string reason, bool unreadable = false);

    platform::HostServices* services_ = nullptr;  // set when the file sits beside the program
    std::string iniPath_;
    SettingValues values_;
    CIniFile store_;
    SettingsSection current_ = SettingsSection::FormatOptions;
    std::optional<SettingsFailure> failure_;
};

// The settings file of a program: the program's file name with its extension (if any)
// replaced by ".ini", in the same directory. nullopt for an empty path or one that ends
// with a separator.
std::optional<std::string> IniPathForProgram(const std::string& programPath);

// The directory part of a path, up to and including its last separator ("" without one).
std::string DirectoryOf(const std::string& path);

// A decimal number as the settings take it: leading white space and a sign allowed,
// conversion stops at the first other character, no digits give 0, values beyond the
// 32-bit range are clamped to it.
std::int32_t ParseDecimal(const std::string& text);

}  // namespace kov::config
