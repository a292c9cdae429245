// What every record of one provisioning run shares (station, user, program version, the
// image's SHA-256, the fingerprint of the non-secret settings), worked out once when the
// run starts, and the record of one token result built from it. A front end's hook is:
//
//   RunContext context = MakeRunContext(settings.Values(), recordsSettings.station, version);
//   store->Append(MakeRecord(context, result));   // per token result
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "record.h"
#include "tool_settings.h"

namespace kov::records {

struct RunContext {
    std::string station;
    std::string osUser;
    std::string programVersion;
    std::string operations;  // "pki", "cdrom" or "pki,cdrom"
    std::optional<std::string> imageSha256;
    std::string settingsFingerprint;
};

// One token's result as a front end knows it.
struct TokenResult {
    std::int64_t timeMs = 0;  // UTC, when the result came
    std::string tokenName;
    std::string devicePath;
    std::optional<std::string> serial;
    std::optional<std::string> cosVersion;
    int resultCode = 0;
    std::string resultName;
    std::int64_t durationMs = 0;
};

// The run's context for settings values whose pkiFormat/updateIso are the run's
// operations. Reads the image file (when updateIso) to hash it; an unreadable image
// leaves imageSha256 empty. Never reads or keeps a PIN.
RunContext MakeRunContext(const config::SettingValues& values, const std::string& station,
                          const std::string& programVersion);

// SHA-256 (lower-case hex) of the settings that shape a token, without PINs: the
// operations, and with PKI the token name, retry limits and key count, with the image its
// file name and its and the signature's SHA-256.
std::string SettingsFingerprint(const config::SettingValues& values,
                                const std::optional<std::string>& imageSha256);

// A new record (fresh uuid) of one token result.
ProvisioningRecord MakeRecord(const RunContext& context, const TokenResult& result);

// The password database's entry of the user running this process.
struct UserEntry {
    std::string name;
    std::string home;
};
std::optional<UserEntry> CurrentUser();

// The operating-system user running this process ("uid N" when it has no name).
std::string OsUserName();

// SHA-256 of a file's contents as lower-case hex; nullopt when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);

}  // namespace kov::records
