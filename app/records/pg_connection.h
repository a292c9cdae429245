// One libpq connection whose every wait has a deadline: the connection is made with
// PQconnectStart/PQconnectPoll and statements are sent asynchronously, the socket polled
// until the answer is complete or the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record_sql.h"

struct pg_conn;

namespace kov::records {

using Deadline = std::chrono::steady_clock::time_point;
// A result row: the text of column i, nullopt for NULL.
using PgColumn = std::function<std::optional<std::string>(int)>;

enum class PgOutcome {
    Ok,
    Lost,   // no answer by the deadline, or the connection broke: drop the connection
    Error,  // the server refused the statement; the connection is still usable
};

class PgConnection {
  public:
    // Connects within the deadline. nullptr with *error set when the server cannot be
    // reached, refuses the connection or does not answer in time.
    static std::unique_ptr<PgConnection> Connect(const std::string& conninfo, Deadline deadline,
                                                 std::string* error);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs sql with params ($1..$n, sent as text) and calls visit for every row of its
    // result. Without params the text may hold several statements (their rows are all
    // visited). *error says why on Lost or Error.
    PgOutcome Exec(const std::string& sql, const std::vector<SqlValue>& params, Deadline deadline,
                   std::string* error, const std::function<void(const PgColumn&)>& visit = nullptr);

  private:
    explicit PgConnection(pg_conn* conn) : conn_(conn) {}
    // Polls the socket for events until the deadline; false on time-out or poll failure.
    bool WaitSocket(short events, Deadline deadline);

    pg_conn* conn_;
};

}  // namespace kov::records
