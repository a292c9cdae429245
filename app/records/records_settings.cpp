/*
 * Turns the optional [Records] section of a parsed settings file into RecordsSettings and opens
 * the store those settings name. LoadRecordsSettings first refuses any key it does not know, then
 * resolves Store through SetStore, then Station, Timeout and AlreadyProvisioned. SetStore uses
 * KindOfStore to choose PostgreSQL or a file path, and falls back to DefaultRecordsPath. All
 * values go into a local copy, and the caller's settings are written only after every key has
 * passed. OpenRecordsStore always opens the local SQLite file; for PostgreSQL it opens that file a
 * second time as the outbox and wraps both connections, with a PostgreSQL store, in a
 * FleetRecordsStore.
 */
#include "records_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "fleet_store.h"
#include "postgres_store.h"
#include "run_context.h"
#include "sqlite_store.h"

namespace kov::records {
namespace {

// rfind starting at position 0 can only match at index 0, so this is a prefix test.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string HomeDirectory() {
    // A HOME that is unset, empty or relative is passed over for the password database's entry,
    // and "" results when that has none either.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    const std::optional<UserEntry> user = CurrentUser();
    return user ? user->home : std::string();
}

}  // namespace

StoreKind KindOfStore(const std::string& store) {
    if (StartsWith(store, "postgresql://") || StartsWith(store, "postgres://")) {
        return StoreKind::Postgres;
    }
    // A libpq keyword is lower-case letters and underscores, followed by "=" (spaces
    // allowed around it).
    std::size_t i = 0;
    while (i < store.size() && store[i] == ' ') {
        ++i;
    }
    const std::size_t start = i;
    while (i < store.size() && ((store[i] >= 'a' && store[i] <= 'z') || store[i] == '_')) {
        ++i;
    }
    // A value that, after leading spaces, does not start with a lower-case letter or underscore,
    // such as "/srv/r.db" or "Host=x", is a path.
    if (i == start) {
        return StoreKind::Sqlite;
    }
    while (i < store.size() && store[i] == ' ') {
        ++i;
    }
    // Example: " dbname = kov" skips one space, reads "dbname", skips one space and finds "=", so
    // it is PostgreSQL; "records.db" stops at "." and is taken as a file.
    return i < store.size() && store[i] == '=' ? StoreKind::Postgres : StoreKind::Sqlite;
}

std::string DefaultRecordsPath() {
    // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::string(data) + "/kovformat/records.db";
    }
    // An empty home gives "", which SetStore reports as an error.
    const std::string home = HomeDirectory();
    return home.empty() ? std::string() : home + "/.local/share/kovformat/records.db";
}

std::string DescribeStore(const RecordsSettings& settings) {
    if (settings.kind == StoreKind::Sqlite) {
        return settings.localPath;
    }
    // The outbox path is shown too, because a shared store also writes to the local file.
    return PostgresRecordsStore::DescribeConninfo(settings.server) + " (outbox " +
           settings.localPath + ")";
}

std::string HostName() {
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
    // stays '\0' even when a long name is cut short without a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

bool SetStore(const std::string& store, const std::string& baseDirectory, RecordsSettings* settings,
              std::string* error) {
    // All three store fields are reset first, so a settings object that was filled before keeps no
    // stale server or path.
    settings->kind = StoreKind::Sqlite;
    settings->server.clear();
    settings->localPath.clear();
    // An empty Store takes neither branch and ends with the default file.
    if (!store.empty() && KindOfStore(store) == StoreKind::Postgres) {
        if (!PostgresRecordsStore::ValidConninfo(store, error)) {
            return false;
        }
        settings->kind = StoreKind::Postgres;
        settings->server = store;
    } else if (!store.empty()) {
        // baseDirectory is joined with no separator of its own: "records.db" with "/etc/app/"
        // gives "/etc/app/records.db". For PostgreSQL, localPath stays empty here, so the outbox
        // is always the default file.
        settings->localPath = store.front() == '/' ? store : baseDirectory + store;
    }
    if (settings->localPath.empty()) {
        settings->localPath = DefaultRecordsPath();
        if (settings->localPath.empty()) {
            *error = "no home directory for the records file; name one in Store=";
            return false;
        }
    }
    return true;
}

std::string DescribeFailure(const RecordsSettingsFailure& failure) {
    return std::string("section \"") + RECORDS_SECTION + "\", key \"" + failure.key +
           "\": " + failure.reason;
}

std::optional<AlreadyProvisioned> ParseAlreadyProvisioned(const std::string& text) {
    // Each byte goes through unsigned char so that bytes above 127 never reach tolower as negative
    // values; "SKIP" and "Again" both match.
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == AlreadyProvisionedName(AlreadyProvisioned::Skip)) {
        return AlreadyProvisioned::Skip;
    }
    if (lower == AlreadyProvisionedName(AlreadyProvisioned::Again)) {
        return AlreadyProvisioned::Again;
    }
    return std::nullopt;
}

// Any value other than Skip gives "again".
const char* AlreadyProvisionedName(AlreadyProvisioned action) {
    return action == AlreadyProvisioned::Skip ? "skip" : "again";
}

bool LoadRecordsSettings(const config::CIniFile& ini, const std::string& iniDirectory,
                         RecordsSettings* settings, RecordsSettingsFailure* failure) {
    static const char* const kKeys[] = {"Store", "Station", "Timeout", "AlreadyProvisioned"};
    RecordsSettings loaded;
    const config::CIniSection* section = ini.GetSection(RECORDS_SECTION);
    // A missing section makes every key read as INI_VALUE_MISSING, so every default applies.
    const auto value = [section](const char* key) {
        return section != nullptr ? section->GetValue(key) : std::string(config::INI_VALUE_MISSING);
    };
    // A missing key and an empty value both count as not given.
    const auto given = [](const std::string& v) {
        return v != config::INI_VALUE_MISSING && !v.empty();
    };
    const auto fail = [failure](std::string key, std::string reason) {
        *failure = {std::move(key), std::move(reason)};
        return false;
    };

    // Unknown keys are checked before any value and are compared as exact text, so a misspelt key
    // is reported even when other values are also bad.
    for (const std::string& key :
         section != nullptr ? section->Keys() : std::vector<std::string>{}) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            return fail(key,
                        "unknown key (the section knows Store, Station, Timeout and "
                        "AlreadyProvisioned)");
        }
    }

    const std::string store = value("Store");
    std::string error;
    if (!SetStore(given(store) ? store : "", iniDirectory, &loaded, &error)) {
        return fail("Store", error);
    }

    const std::string station = value("Station");
    // When Station is not given, the host name is used, and "unknown" if that is empty, so station
    // is never left empty.
    loaded.station = given(station) ? station : HostName();
    if (loaded.station.empty()) {
        loaded.station = "unknown";
    }

    const std::string timeout = value("Timeout");
    if (given(timeout)) {
        // errno catches overflow, end equal to the start catches a missing number, and *end
        // catches trailing text. For example, "1500ms" is refused, "50" is below TIMEOUT_MIN_MS
        // and refused, and "1500" is taken.
        char* end = nullptr;
        errno = 0;
        const long ms = std::strtol(timeout.c_str(), &end, 10);
        if (errno != 0 || end == timeout.c_str() || *end != '\0' || ms < TIMEOUT_MIN_MS ||
            ms > TIMEOUT_MAX_MS) {
            return fail("Timeout", "not a number of milliseconds from " +
                                       std::to_string(TIMEOUT_MIN_MS) + " to " +
                                       std::to_string(TIMEOUT_MAX_MS));
        }
        // A Timeout that is not given keeps the RecordsSettings default.
        loaded.timeout = std::chrono::milliseconds(ms);
    }

    const std::string action = value("AlreadyProvisioned");
    if (given(action)) {
        const std::optional<AlreadyProvisioned> parsed = ParseAlreadyProvisioned(action);
        if (!parsed) {
            return fail("AlreadyProvisioned", "must be skip or again");
        }
        loaded.alreadyProvisioned = *parsed;
    }
    *settings = std::move(loaded);
    return true;
}

std::unique_ptr<SqliteRecordsStore> OpenLocalRecords(const RecordsSettings& settings,
                                                     std::string* error) {
    // A bare file name such as "records.db" has an empty parent, so no directory is created.
    const std::filesystem::path directory = std::filesystem::path(settings.localPath).parent_path();
    if (!directory.empty()) {
        std::error_code ec;  // a failure shows when the file is opened
        std::filesystem::create_directories(directory, ec);
    }
    return SqliteRecordsStore::Open(settings.localPath, error);
}

std::unique_ptr<RecordsStore> OpenRecordsStore(const RecordsSettings& settings,
                                               std::string* error) {
    // The local file is opened for both store kinds: it is the whole store for SQLite and the
    // outbox's database for PostgreSQL.
    std::unique_ptr<SqliteRecordsStore> local = OpenLocalRecords(settings, error);
    if (!local) {
        return nullptr;
    }
    if (settings.kind == StoreKind::Sqlite) {
        return local;
    }
    // The sender's own connection to the same file (see FleetRecordsStore).
    std::unique_ptr<SqliteRecordsStore> outbox = OpenLocalRecords(settings, error);
    if (!outbox) {
        return nullptr;
    }
    // LoadRecordsSettings never sets retryInterval, so it carries the RecordsSettings default
    // unless the caller changed it.
    return std::make_unique<FleetRecordsStore>(
        std::move(local), std::move(outbox),
        std::make_unique<PostgresRecordsStore>(settings.server, settings.timeout),
        settings.retryInterval);
}

}  // namespace kov::records
