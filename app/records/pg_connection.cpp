/*
 * Wraps one libpq connection so that both connecting and each statement end by a steady-clock
 * deadline. Connect drives PQconnectStart and PQconnectPoll, waiting on the socket through
 * WaitSocket between polls, then switches the connection to non-blocking. Exec sends a query with
 * its parameters as text and flushes it. It then consumes input until each result is complete,
 * hands every row to the visitor, and reports a failure as Lost (drop the connection) or Error
 * (still usable). Exec needs a connection that Connect returned.
 */
#include "pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

namespace kov::records {
namespace {

// Lets every PGresult be released with PQclear on each path out of the result loop, including the
// break.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq messages end in a newline: "timeout expired\n" becomes "timeout expired"; null becomes
// empty.
std::string Trimmed(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

// Returns true as soon as poll reports any event; the caller checks what the event was through
// libpq.
bool PgConnection::WaitSocket(short events, Deadline deadline) {
    for (;;) {
        // The remaining time is recomputed on every pass, so a retry after EINTR waits only what
        // is left; 1.5 ms left truncates to 1, and under 1 ms counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{PQsocket(conn_), events, 0};
        // On a time-out poll returns 0, and the next pass sees no time left and returns false.
        const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::unique_ptr<PgConnection> PgConnection::Connect(const std::string& conninfo, Deadline deadline,
                                                    std::string* error) {
    pg_conn* raw = PQconnectStart(conninfo.c_str());
    if (raw == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    // Wrapped before the status check so that PQfinish runs on every early return, the
    // CONNECTION_BAD case included.
    std::unique_ptr<PgConnection> connection(new PgConnection(raw));
    if (PQstatus(raw) == CONNECTION_BAD) {
        *error = Trimmed(PQerrorMessage(raw));
        return nullptr;
    }
    // The documented loop: wait for what the last poll asked for, then poll again.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *error = Trimmed(PQerrorMessage(raw));
            return nullptr;
        }
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        // One deadline covers all the rounds together, not each round.
        if (!connection->WaitSocket(events, deadline)) {
            *error = "no answer from the server within the time-out";
            return nullptr;
        }
        state = PQconnectPoll(raw);
    }
    // The server's notices (such as "relation already exists, skipping" from the schema's
    // CREATE ... IF NOT EXISTS on every connection) would otherwise go to standard error.
    PQsetNoticeProcessor(raw, IgnoreNotice, nullptr);
    // Non-blocking mode keeps PQsendQuery and PQflush in Exec from blocking past the deadline.
    if (PQsetnonblocking(raw, 1) != 0) {
        *error = Trimmed(PQerrorMessage(raw));
        return nullptr;
    }
    return connection;
}

PgConnection::~PgConnection() {
    PQfinish(conn_);
}

PgOutcome PgConnection::Exec(const std::string& sql, const std::vector<SqlValue>& params,
                             Deadline deadline, std::string* error,
                             const std::function<void(const PgColumn&)>& visit) {
    int sent = 0;
    if (params.empty()) {
        sent = PQsendQuery(conn_, sql.c_str());
    } else {
        // The pointers are taken only after every string is pushed, so no later growth of texts
        // can move the storage they point into.
        std::vector<std::string> texts;
        texts.reserve(params.size());
        std::vector<const char*> values;
        for (const SqlValue& value : params) {
            if (const auto* n = std::get_if<std::int64_t>(&value)) {
                texts.push_back(std::to_string(*n));
            } else if (const auto* s = std::get_if<std::string>(&value)) {
                texts.push_back(*s);
            } else {
                // A NULL still gets a placeholder so that texts[i] stays aligned with params[i].
                texts.emplace_back();
            }
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            values.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr
                                                                               : texts[i].c_str());
        }
        // With no types, lengths or formats, every parameter goes as text and the server infers
        // its type; the results come back as text.
        sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    }
    if (sent != 1) {
        *error = Trimmed(PQerrorMessage(conn_));
        return PgOutcome::Lost;
    }
    // Non-blocking: the query may not all be written yet.
    for (int rc; (rc = PQflush(conn_)) != 0;) {
        if (rc < 0 || !WaitSocket(POLLOUT | POLLIN, deadline)) {
            *error = rc < 0 ? Trimmed(PQerrorMessage(conn_))
                            : "no answer from the server within the time-out";
            return PgOutcome::Lost;
        }
        if (PQconsumeInput(conn_) == 0) {
            *error = Trimmed(PQerrorMessage(conn_));
            return PgOutcome::Lost;
        }
    }
    PgOutcome outcome = PgOutcome::Ok;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            if (!WaitSocket(POLLIN, deadline)) {
                *error = "no answer from the server within the time-out";
                return PgOutcome::Lost;
            }
            if (PQconsumeInput(conn_) == 0) {
                *error = Trimmed(PQerrorMessage(conn_));
                return PgOutcome::Lost;
            }
        }
        // Results are drained until PQgetResult gives null, which the connection needs before it
        // takes another query; several statements give several results.
        Result result(PQgetResult(conn_));
        if (!result) {
            break;
        }
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_TUPLES_OK && visit) {
            const int rows = PQntuples(result.get());
            for (int row = 0; row < rows; ++row) {
                // The column reader refers to result by reference and is valid only during the
                // visit call.
                visit([&result, row](int column) -> std::optional<std::string> {
                    if (PQgetisnull(result.get(), row, column) != 0) {
                        return std::nullopt;
                    }
                    return std::string(
                        PQgetvalue(result.get(), row, column),
                        static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
                });
            }
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK &&
                   outcome == PgOutcome::Ok) {
            *error = Trimmed(PQresultErrorMessage(result.get()));
            outcome = PQstatus(conn_) == CONNECTION_BAD ? PgOutcome::Lost : PgOutcome::Error;
        }
    }
    // Catches a connection that broke after the last result had been read.
    if (PQstatus(conn_) == CONNECTION_BAD) {
        *error = Trimmed(PQerrorMessage(conn_));
        return PgOutcome::Lost;
    }
    return outcome;
}

}  // namespace kov::records
