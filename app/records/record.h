// One provisioning record: what happened to one token on one station, as every front end
// reports it. Records never hold a PIN, a PIN digest or a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kov::records {

struct ProvisioningRecord {
    std::string uuid;         // unique per record; sending it twice stores it once
    std::int64_t timeMs = 0;  // when the result came, UTC milliseconds since 1970
    std::string station;      // the station's name (host name unless configured)
    std::string osUser;       // the operating-system user running the front end
    std::string tokenName;    // "" when unknown
    std::string devicePath;   // "" when unknown
    std::optional<std::string> serial;
    std::optional<std::string> cosVersion;
    std::string operations;  // "pki", "cdrom" or "pki,cdrom"
    int resultCode = 0;      // the engine's FormatResult
    std::string resultName;  // "Success", "PkiInitFailed", ...
    std::int64_t durationMs = 0;
    std::optional<std::string> imageSha256;  // lower-case hex of the image written, if any
    std::string settingsFingerprint;         // see run_context.h
    std::string programVersion;
};

// The engine's FormatResult for a success: the value "already provisioned" looks for.
inline constexpr int RESULT_SUCCESS = 1;

// A selection of records. Every field left empty selects everything.
struct RecordFilter {
    std::optional<std::int64_t> sinceMs;  // recorded at or after
    std::optional<std::int64_t> untilMs;  // recorded before
    std::optional<std::string> station;
    std::optional<int> resultCode;
    std::optional<std::string> serial;
};

// A random (version 4) UUID in its usual 36-character text form. Reads the system's
// random source; never fails.
std::string NewRecordUuid();

// Milliseconds since 1970 now, UTC.
std::int64_t NowUtcMs();

// "2026-12-13T04:35:12.345Z".
std::string FormatUtc(std::int64_t timeMs);

// "2026-12-13" of a day number (days since 1970, UTC).
std::string FormatDay(std::int64_t day);

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" or with ".mmm", each
// optionally ending in "Z" (a space may stand for the "T"); always UTC. nullopt for
// anything else, including impossible dates.
std::optional<std::int64_t> ParseUtc(const std::string& text);

// The UTC day number of a time (floor division, so times before 1970 land right).
std::int64_t DayOf(std::int64_t timeMs);

inline constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace kov::records
