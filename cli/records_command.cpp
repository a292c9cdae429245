/*
 * Implements `kovctl records`. RegisterRecordsCommand sets up five subcommands that share one
 * RecordsOptions. Each subcommand's callback only records its Query and leaves RunRecords in
 * action, to run after parsing. RunRecords reads the optional settings file, checks the filters
 * into a RecordFilter and opens the store through OpenRecords. It then dispatches on the query,
 * with reads going through ReadWithFallback so a shared server that cannot be reached falls back
 * to the station's local store. Records print as human lines, single-line JSON objects
 * (RecordJson, Dump) or CSV rows (CsvLine after kCsvHeader).
 */
#include "records_command.h"

#include <cctype>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kovinit.h"
#include "provisioned_lookup.h"
#include "records_setup.h"
#include "result_text.h"
#include "settings_file.h"
#include "text_escape.h"

namespace kov::cli {
namespace {

using records::ProvisioningRecord;
using records::RecordsStatus;
using records::RecordsStore;

// Set by the chosen subcommand's callback; List and Export share one code path in RunRecords.
enum class Query { List, Show, Export, Summary, Sync };

// Filled by CLI11 for whichever subcommand ran; an empty string means the option was not given and
// the matching filter stays unset. csv can only be set by export.
struct RecordsOptions {
    Query query = Query::List;
    std::string ini;
    std::string store;
    std::string since;
    std::string until;
    std::string station;
    std::string result;
    std::string serial;
    bool json = false;
    bool csv = false;
};

// Returns EXIT_USAGE so callers can write `return UsageError(...)` in one step.
int UsageError(const std::string& message) {
    std::cerr << "kovctl records: " << message << "\n";
    return EXIT_USAGE;
}

// Every string that comes from the store or the user is passed through here before printing, so it
// is shown escaped by EscapeBytes.
std::string Text(const std::string& bytes) {
    return EscapeBytes(bytes, true);
}

// A result given as its number or its name in any letter case.
std::optional<int> ParseResult(const std::string& text) {
    // Names are tried first, against the five known results; only then is the text read as a
    // number. For example, "success", "SUCCESS" and "Success" all match
    // FormatResultName(::Success).
    static const int kResults[] = {::Failed, ::Success, ::ImageFileError, ::ImageUpdateFailed,
                                   ::PkiInitFailed};
    // Takes its argument by value and lowers each byte through unsigned char, because std::tolower
    // on a negative char is undefined.
    const auto lower = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    for (const int code : kResults) {
        if (lower(text) == lower(FormatResultName(code))) {
            return code;
        }
    }
    // Any integer is accepted, not only the five codes. std::stoi throws on text with no number or
    // on overflow; both cases fall through to nullopt.
    try {
        std::size_t used = 0;
        const int code = std::stoi(text, &used);
        // Rejects trailing text: for "3x" stoi stops with used 1, which is not 2, so nullopt.
        if (used == text.size()) {
            return code;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Absent optional fields become JSON null, whereas CsvLine writes them as empty fields.
nlohmann::json RecordJson(const ProvisioningRecord& r) {
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {{"uuid", r.uuid},
            {"time", records::FormatUtc(r.timeMs)},
            {"station", r.station},
            {"os_user", r.osUser},
            {"token", r.tokenName},
            {"device_path", r.devicePath},
            {"serial", optional(r.serial)},
            {"cos_version", optional(r.cosVersion)},
            {"operations", r.operations},
            {"result", r.resultCode},
            {"result_name", r.resultName},
            {"duration_ms", r.durationMs},
            {"image_sha256", optional(r.imageSha256)},
            {"settings_fingerprint", r.settingsFingerprint},
            {"program_version", r.programVersion}};
}

std::string Dump(const nlohmann::json& value) {
    // Dumps on one line (indent -1) without ASCII escaping. Invalid UTF-8 from the store is
    // replaced with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Column order must match the fields array in CsvLine.
const char* const kCsvHeader =
    "uuid,time,station,os_user,token,device_path,serial,cos_version,operations,result,"
    "result_name,duration_ms,image_sha256,settings_fingerprint,program_version";

std::string CsvLine(const ProvisioningRecord& r) {
    const std::string fields[] = {r.uuid,
                                  records::FormatUtc(r.timeMs),
                                  r.station,
                                  r.osUser,
                                  r.tokenName,
                                  r.devicePath,
                                  r.serial.value_or(""),
                                  r.cosVersion.value_or(""),
                                  r.operations,
                                  std::to_string(r.resultCode),
                                  r.resultName,
                                  std::to_string(r.durationMs),
                                  r.imageSha256.value_or(""),
                                  r.settingsFingerprint,
                                  r.programVersion};
    std::string line;
    for (const std::string& field : fields) {
        // Joins the fields with commas and no leading comma, each passed through CsvField.
        line += (line.empty() ? "" : ",") + CsvField(field);
    }
    return line;
}

// Columns are separated by two spaces; a missing serial or an empty token name is shown as "-".
std::string HumanLine(const ProvisioningRecord& r) {
    return records::FormatUtc(r.timeMs) + "  " + Text(r.station) + "  " +
           Text(r.serial.value_or("-")) + "  " + Text(r.resultName) + "  " +
           Text(r.tokenName.empty() ? "-" : r.tokenName) + "  " + std::to_string(r.durationMs) +
           " ms";
}

// Runs a read on the store; when a shared server cannot be reached, says so and reads
// the station's own records instead. EXIT_OK, or EXIT_FAILED with the reason printed.
template <typename Read>
int ReadWithFallback(RecordsStore& store, Read read) {
    // source tracks which store answered last, so the error printed comes from the store that
    // actually failed.
    RecordsStore* source = &store;
    RecordsStatus status = read(store);
    // Fallback happens only for Unavailable and only when the store has a local one; any other
    // status is reported as is.
    if (status == RecordsStatus::Unavailable && store.Local() != nullptr) {
        std::cerr << "kovctl records: " << Text(store.LastError())
                  << "; showing this station's records only\n";
        source = store.Local();
        // A failure of the retry is reported through the local store's LastError.
        status = read(*source);
    }
    if (status != RecordsStatus::Ok) {
        std::cerr << "kovctl records: " << Text(source->LastError()) << "\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int Failure(const RecordsStore& store) {
    std::cerr << "kovctl records: " << Text(store.LastError()) << "\n";
    return EXIT_FAILED;
}

// failure is derived as total − success; CountRow has no failure field.
void PrintCounts(const char* title, const std::vector<records::CountRow>& rows) {
    std::cout << title << "\n";
    for (const records::CountRow& row : rows) {
        std::cout << "  " << Text(row.key) << "  total " << row.total << "  success " << row.success
                  << "  failure " << row.total - row.success << "\n";
    }
}

nlohmann::json CountsJson(const std::vector<records::CountRow>& rows, const char* keyName) {
    nlohmann::json list = nlohmann::json::array();
    for (const records::CountRow& row : rows) {
        list.push_back({{keyName, row.key},
                        {"total", row.total},
                        {"success", row.success},
                        {"failure", row.total - row.success}});
    }
    return list;
}

// Checks the options before opening the store, so a bad invocation never reaches the database.
// Returns EXIT_USAGE for option, settings or open errors, and otherwise the query's own code.
int RunRecords(const RecordsOptions& options) {
    // The settings file is optional here: without --ini and without kovctl.ini beside
    // the program, records live in the default place.
    SettingsFile file = OpenSettingsFile(options.ini);
    config::ToolSettings& settings = *file.settings;
    config::CIniFile noFile;
    const config::CIniFile* ini = &noFile;
    // An unreadable default file is ignored, and ini stays an empty CIniFile so [Records] defaults
    // apply. An explicit --ini, or any other failure kind, is a usage error.
    if (settings.ReadFile()) {
        ini = &settings.Store();
    } else if (!options.ini.empty() || !settings.LastFailure()->fileUnreadable) {
        return UsageError(EscapeBytes(settings.IniPath(), true) + ": " +
                          DescribeSettingsFailure(settings));
    }

    // Checked here as well as by the parser, because the parser only rejects --csv together with
    // --json, not neither of them.
    if (options.query == Query::Export && !options.csv && !options.json) {
        return UsageError("export: choose --csv or --json");
    }
    records::RecordFilter filter;
    // ParseUtc's optional is assigned inside the condition; nullopt leaves the filter unset and
    // triggers the error.
    if (!options.since.empty() && !(filter.sinceMs = records::ParseUtc(options.since))) {
        return UsageError("--since: not a UTC time (YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z])");
    }
    if (!options.until.empty() && !(filter.untilMs = records::ParseUtc(options.until))) {
        return UsageError("--until: not a UTC time (YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z])");
    }
    if (!options.station.empty()) {
        filter.station = options.station;
    }
    // Same pattern: ParseResult's nullopt both clears filter.resultCode and ends the command.
    if (!options.result.empty() && !(filter.resultCode = ParseResult(options.result))) {
        return UsageError(
            "--result: not a result number or name (Success, Failed, "
            "ImageFileError, ImageUpdateFailed, PkiInitFailed)");
    }

    std::string error;
    std::optional<OpenedRecords> opened =
        OpenRecords(*ini, settings.IniPath(), options.store, &error);
    if (!opened) {
        return UsageError("cannot open the records: " + Text(error));
    }
    RecordsStore& store = *opened->store;

    switch (options.query) {
        // Flush runs first, and the pending count is printed even when it failed. For example, Ok
        // with 3 still pending prints "waiting to be sent: 3" and gives EXIT_FAILED.
        case Query::Sync: {
            const RecordsStatus status = store.Flush();
            const std::int64_t pending = store.PendingCount();
            std::cout << "waiting to be sent: " << pending << "\n";
            if (status != RecordsStatus::Ok) {
                return Failure(store);
            }
            return pending == 0 ? EXIT_OK : EXIT_FAILED;
        }
        case Query::Summary: {
            records::RecordsSummary summary;
            // summary is filled by whichever store answered, possibly the local one after a
            // fallback.
            if (const int code = ReadWithFallback(
                    store, [&](RecordsStore& s) { return s.Summarize(filter, &summary); });
                code != EXIT_OK) {
                return code;
            }
            if (options.json) {
                std::cout << Dump({{"per_day", CountsJson(summary.perDay, "day")},
                                   {"per_station", CountsJson(summary.perStation, "station")},
                                   {"total", summary.total},
                                   {"success", summary.success},
                                   {"failure", summary.total - summary.success}})
                          << "\n";
            } else {
                PrintCounts("Per day (UTC):", summary.perDay);
                PrintCounts("Per station:", summary.perStation);
                std::cout << "Total " << summary.total << "  success " << summary.success
                          << "  failure " << summary.total - summary.success << "\n";
            }
            return EXIT_OK;
        }
        case Query::Show: {
            // Asked as a format asks it: within the store's time-out.
            const std::unique_ptr<records::ProvisionedLookup> provisioned =
                records::ProvisionedLookup::Open(opened->settings, &error);
            if (!provisioned) {
                return UsageError("cannot open the records: " + Text(error));
            }
            // An error here ends the command with EXIT_FAILED before anything is listed.
            const records::SerialLookup lookup = provisioned->Check(options.serial);
            if (lookup.status != RecordsStatus::Ok) {
                std::cerr << "kovctl records: " << Text(lookup.error) << "\n";
                return EXIT_FAILED;
            }
            // The lookup already fell back to local records. The listing below then reads the
            // local store directly, so the records agree with the answer.
            if (lookup.localOnly) {
                std::cerr << "kovctl records: " << Text(lookup.error)
                          << "; showing this station's records only\n";
            }
            filter.serial = options.serial;
            RecordsStore& source =
                lookup.localOnly && store.Local() != nullptr ? *store.Local() : store;
            // DescribeLookup is only used when a successful record exists.
            const std::string said =
                lookup.lastSuccess ? DescribeLookup(lookup) : "not provisioned successfully";
            // In JSON mode there is no heading line, only one object per record.
            if (!options.json) {
                std::cout << Text(options.serial) << ": " << Text(said) << "\n";
            }
            if (const int code = ReadWithFallback(
                    source,
                    [&](RecordsStore& s) {
                        return s.Find(filter, [&](const ProvisioningRecord& r) {
                            std::cout << (options.json ? Dump(RecordJson(r)) : "  " + HumanLine(r))
                                      << "\n";
                        });
                    });
                code != EXIT_OK) {
                return code;
            }
            // Even when records were listed, the exit code depends on whether a successful one
            // exists.
            return lookup.lastSuccess ? EXIT_OK : EXIT_FAILED;
        }
        case Query::List:
        case Query::Export: {
            // Only export offers --csv, so list always prints human lines or JSON.
            const bool csv = options.query == Query::Export && options.csv;
            const bool json = options.json;
            if (csv) {
                // CSV rows end in CRLF as RFC 4180 asks. The header is written before the read, so
                // a failed read leaves only the header on stdout.
                std::cout << kCsvHeader << "\r\n";
            }
            if (const int code = ReadWithFallback(
                    store,
                    [&](RecordsStore& s) {
                        return s.Find(filter, [&](const ProvisioningRecord& r) {
                            if (csv) {
                                std::cout << CsvLine(r) << "\r\n";
                            } else {
                                std::cout << (json ? Dump(RecordJson(r)) : HumanLine(r)) << "\n";
                            }
                        });
                    });
                code != EXIT_OK) {
                return code;
            }
            // Flushing and then testing the stream turns a write failure, such as a closed pipe,
            // into EXIT_FAILED.
            std::cout << std::flush;
            return std::cout ? EXIT_OK : EXIT_FAILED;
        }
    }
    // Reached only for a Query value outside the enum.
    return EXIT_USAGE;
}

// --ini, --store and the filters, on each records subcommand.
void AddCommonOptions(CLI::App* sub, RecordsOptions& options, bool filters) {
    sub->add_option("--ini", options.ini,
                    "INI file whose [Records] section names the store (default: kovctl.ini "
                    "beside this program, if present)");
    sub->add_option("--store", options.store,
                    "The store: a SQLite file, a postgresql:// URI or a libpq connection "
                    "string (default: [Records] Store=, else the user's data directory)");
    if (filters) {
        sub->add_option("--since", options.since, "Records at or after this UTC time");
        sub->add_option("--until", options.until, "Records before this UTC time");
        sub->add_option("--station", options.station, "Records of this station");
        sub->add_option("--result", options.result, "Records with this result (name or number)");
    }
}

}  // namespace

void RegisterRecordsCommand(CLI::App& app, CommandAction& action) {
    // The options live in a shared_ptr because the callbacks and the deferred action outlive this
    // function; each copy refers to the same object.
    auto options = std::make_shared<RecordsOptions>();
    CLI::App* records =
        app.add_subcommand("records", "Read the provisioning records, or send waiting ones");
    records->require_subcommand(1);
    records->footer(EXIT_CODES_HELP);
    // Returns a callback that stores the query and defers RunRecords into action, so nothing runs
    // during parsing.
    const auto choose = [options, &action](Query query) {
        return [options, &action, query] {
            options->query = query;
            action = [options] { return RunRecords(*options); };
        };
    };

    CLI::App* list = records->add_subcommand("list", "One line per record, oldest first");
    AddCommonOptions(list, *options, true);
    list->add_flag("--json", options->json, "One JSON object per record");
    list->callback(choose(Query::List));

    CLI::App* show =
        records->add_subcommand("show", "Whether a serial was provisioned, and every record of it");
    AddCommonOptions(show, *options, false);
    show->add_option("SERIAL", options->serial, "The token's serial number")->required();
    show->add_flag("--json", options->json, "One JSON object per record");
    show->callback(choose(Query::Show));

    CLI::App* exportCommand =
        records->add_subcommand("export", "Every field of the records, as CSV or JSON lines");
    AddCommonOptions(exportCommand, *options, true);
    auto* csv = exportCommand->add_flag("--csv", options->csv, "CSV (RFC 4180) with a header");
    auto* json = exportCommand->add_flag("--json", options->json, "One JSON object per line");
    // The parser rejects --csv and --json together.
    csv->excludes(json);
    exportCommand->callback(choose(Query::Export));

    CLI::App* summary = records->add_subcommand("summary", "Counts per day (UTC) and per station");
    AddCommonOptions(summary, *options, true);
    summary->add_flag("--json", options->json, "One JSON object");
    summary->callback(choose(Query::Summary));

    CLI::App* sync = records->add_subcommand(
        "sync", "Send the records waiting for the shared server (PostgreSQL stores)");
    AddCommonOptions(sync, *options, false);
    sync->callback(choose(Query::Sync));
}

}  // namespace kov::cli
