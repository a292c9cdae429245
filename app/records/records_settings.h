// Where a front end keeps its records: the optional [Records] section of the settings
// file, and opening the store it names.
//
//   [Records]
//   Store=records.db                       ; a SQLite file (relative: the INI's folder)
//   Store=postgresql://kov@db.example/kov  ; or a PostgreSQL URI / libpq "host=... dbname=..."
//   Station=desk-7                         ; the station's name in records (default: host name)
//   Timeout=1500                           ; ms the shared server may take per step
//   AlreadyProvisioned=skip                ; a serial with a successful record: skip|again
//
// Every key is optional; without the section (or with an empty Store) records go to
// $XDG_DATA_HOME/kovformat/records.db, or ~/.local/share/kovformat/records.db. Values are
// taken as written, like every other value of the file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ini_file.h"
#include "records_store.h"

namespace kov::records {

class SqliteRecordsStore;

inline constexpr const char* RECORDS_SECTION = "Records";

enum class StoreKind { Sqlite, Postgres };

// What a front end does with a token whose serial already has a successful record.
enum class AlreadyProvisioned {
    Skip,   // leave it as it is: not formatted, not counted as a failure
    Again,  // format it again (the operator is told it was provisioned before)
};

struct RecordsSettings {
    StoreKind kind = StoreKind::Sqlite;
    std::string server;     // Postgres: the connection string
    std::string localPath;  // the SQLite file (for Postgres: the station's outbox)
    std::string station;    // never empty after LoadRecordsSettings
    // How long the shared server may take to connect or answer; also the bound of a
    // whole "already provisioned" lookup.
    std::chrono::milliseconds timeout{1500};
    // How long the station leaves an unreachable server alone before trying again.
    std::chrono::milliseconds retryInterval{10000};
    AlreadyProvisioned alreadyProvisioned = AlreadyProvisioned::Skip;
};

// Why [Records] was refused: the key at fault and the reason.
struct RecordsSettingsFailure {
    std::string key;
    std::string reason;
};

// "section "Records", key "K": REASON".
std::string DescribeFailure(const RecordsSettingsFailure& failure);

inline constexpr long TIMEOUT_MIN_MS = 100;
inline constexpr long TIMEOUT_MAX_MS = 60000;

// A Store value names a PostgreSQL server when it starts with "postgresql://" or
// "postgres://", or with a libpq keyword and "=" ("host=...", "dbname=..."); anything
// else is a file path.
StoreKind KindOfStore(const std::string& store);

// The default SQLite file: $XDG_DATA_HOME/kovformat/records.db when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/kovformat/records.db (the password database's
// home when HOME is unset). "" when no home can be found.
std::string DefaultRecordsPath();

// Where the settings keep records, for operators: the file's path, or "PostgreSQL
// host=... dbname=... (outbox PATH)" for a shared store (never a password).
std::string DescribeStore(const RecordsSettings& settings);

// This machine's host name ("" when the system does not say).
std::string HostName();

// Sets the store of settings from a Store value ("" for the default file); a relative
// path is taken from baseDirectory (with its separator, may be ""). false with *error set
// when a connection string does not parse or no default file can be found.
bool SetStore(const std::string& store, const std::string& baseDirectory, RecordsSettings* settings,
              std::string* error);

// "skip" or "again" in any letter case; nullopt for anything else.
std::optional<AlreadyProvisioned> ParseAlreadyProvisioned(const std::string& text);
// "skip" or "again".
const char* AlreadyProvisionedName(AlreadyProvisioned action);

// Reads [Records] from the parsed settings file (the section may be missing);
// iniDirectory (with its separator, may be "") anchors a relative Store path. false with
// *failure set for a bad value or a key the section does not know (a misspelt key would
// otherwise be silently ignored).
bool LoadRecordsSettings(const config::CIniFile& ini, const std::string& iniDirectory,
                         RecordsSettings* settings, RecordsSettingsFailure* failure);

// Opens the station's own file the settings name (settings.localPath), creating its
// directory when missing. nullptr with *error set when it cannot be opened.
std::unique_ptr<SqliteRecordsStore> OpenLocalRecords(const RecordsSettings& settings,
                                                     std::string* error);

// Opens the store the settings name, creating the local file's directory when missing. A shared
// server is not contacted yet. nullptr with *error set when the local file cannot be opened or the
// connection string does not parse.
std::unique_ptr<RecordsStore> OpenRecordsStore(const RecordsSettings& settings, std::string* error);

}  // namespace kov::records
