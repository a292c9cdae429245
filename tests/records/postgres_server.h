// A private PostgreSQL server for a test: initdb and pg_ctl in a fresh temporary folder,
// listening on a Unix socket in that folder only (no TCP), trust authentication for the
// test's own superuser. The server refuses to run as root, so under root it runs as the
// unprivileged user "nobody" (runuser). Stopped and removed on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kov::testing {

class PostgresServer {
  public:
    // Creates the cluster and starts the server; Error() says why when Running() is false.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Running() const { return running_; }
    const std::string& Error() const { return error_; }
    // libpq connection string of a database on this server.
    std::string Conninfo(const std::string& database) const;
    // Creates a database; false with Error() set on failure.
    bool CreateDatabase(const std::string& name);
    // pg_ctl stop (fast: connections are closed) / start again on the same data.
    bool Stop();
    bool Start();
    // The postmaster's process id, -1 when not running.
    pid_t Pid() const;
    // Sends signal to the postmaster and to every process it started (the backends
    // serving connections already made, the server's own workers): SIGSTOP freezes the
    // whole server, SIGCONT thaws it. false when the postmaster is not running.
    bool SignalAll(int signal) const;

  private:
    // Runs a PostgreSQL program (as "nobody" when this process is root) and waits.
    bool RunTool(const std::string& tool, const std::vector<std::string>& args);

    std::string binDir_;
    std::string dir_;  // socket directory; the cluster is in dir_/data
    bool running_ = false;
    std::string error_;
};

}  // namespace kov::testing
