/*
 * Starts a private PostgreSQL server for tests. The constructor finds the newest installed server,
 * makes a temporary folder, hands it to "nobody" when running as root, runs initdb, appends
 * socket-only settings and starts the server. Every server program goes through RunTool, which
 * spawns it, logs its output in the folder and turns any failure into error_. running_ follows the
 * pg_ctl start and stop calls, and the destructor uses it to decide whether to shut the server
 * down before removing the folder. Pid reads the postmaster's pid file, SignalAll builds on it,
 * and Conninfo and CreateDatabase reach the server through the folder's socket as the test
 * superuser.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Passed to posix_spawn so each tool inherits this process's environment.
extern char** environ;

namespace kov::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnprivilegedUser = "nobody";
// Given to initdb as the cluster's superuser and used as the user in every connection string.
constexpr const char* kSuperuser = "kovtest";

// The newest installed server's programs (/usr/lib/postgresql/<version>/bin on Debian).
std::string FindServerBin() {
    std::error_code ec;
    std::vector<fs::path> found;
    // A missing /usr/lib/postgresql sets ec and yields no entries, so the result is "". Entries
    // without bin/initdb are skipped.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (fs::exists(entry.path() / "bin" / "initdb")) {
            found.push_back(entry.path() / "bin");
        }
    }
    // Sorts numerically by version folder, so 9 comes before 16, unlike a string comparison. A
    // folder name that does not start with a number makes std::stoi throw.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoi(a.parent_path().filename().string()) <
               std::stoi(b.parent_path().filename().string());
    });
    return found.empty() ? std::string() : found.back().string();
}

}  // namespace

// Each early return leaves running_ false with error_ set; a failed initdb sets error_ inside
// RunTool.
PostgresServer::PostgresServer() : binDir_(FindServerBin()) {
    if (binDir_.empty()) {
        error_ =
            "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps installs it)";
        return;
    }
    char pattern[] = "/tmp/kovpg.XXXXXX";  // short: socket paths are limited to 108 bytes
    // mkdtemp rewrites the X's in place, so pattern then holds the created folder's path.
    if (mkdtemp(pattern) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = pattern;
    // Under root, the tools run through runuser as "nobody", which must be able to write the
    // folder.
    if (geteuid() == 0) {
        const passwd* user = getpwnam(kUnprivilegedUser);
        if (user == nullptr || chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            error_ = std::string("cannot hand the folder to ") + kUnprivilegedUser;
            return;
        }
    }
    if (!RunTool("initdb", {"-D", dir_ + "/data", "-U", kSuperuser, "--auth=trust", "-E", "UTF8",
                            "--no-sync", "--no-instructions"})) {
        return;
    }
    // No TCP at all; the socket in our folder; fsync off (a test's data need not survive a
    // power cut).
    std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app)
        << "listen_addresses = ''\nunix_socket_directories = '" << dir_
        << "'\nfsync = off\nmax_connections = 50\n";
    Start();
}

// Immediate mode does not wait for clients. dir_ is empty when no folder was made, and removal
// errors are ignored.
PostgresServer::~PostgresServer() {
    if (running_) {
        RunTool("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// argv owns the strings that pointers refers to, so it must outlive the posix_spawn call.
bool PostgresServer::RunTool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        argv = {"/sbin/runuser", "-u", kUnprivilegedUser, "--"};
    }
    argv.push_back(binDir_ + "/" + tool);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    // Output to a log in the folder; the working folder is one the user may enter.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // O_APPEND keeps every tool's output, so a failure message also carries the output of earlier
    // tools.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/tools.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0666);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn does no PATH search; pointers[0] is always an absolute path.
    const int rc = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error_ = "cannot start " + argv[0];
        return false;
    }
    int status = 0;
    // Retries waitpid while it is interrupted by a signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by a signal, or exiting with a nonzero code, counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream log(dir_ + "/tools.log");
        error_ = tool + " failed: " + std::string(std::istreambuf_iterator<char>(log), {});
        return false;
    }
    return true;
}

bool PostgresServer::Start() {
    // -w makes pg_ctl return only once the server accepts connections.
    running_ = RunTool("pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "start"});
    return running_;
}

bool PostgresServer::Stop() {
    const bool stopped = RunTool("pg_ctl", {"-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
    // running_ is cleared only by a stop that succeeded; a failed stop leaves it as it was.
    running_ = running_ && !stopped;
    return stopped;
}

pid_t PostgresServer::Pid() const {
    std::ifstream pidFile(dir_ + "/data/postmaster.pid");
    pid_t pid = -1;
    // The pid file's first field is the postmaster's pid. A missing or unreadable file gives -1.
    return pidFile >> pid ? pid : -1;
}

// Signals the postmaster first, then every process whose parent is the postmaster. Grandchildren
// are not matched.
bool PostgresServer::SignalAll(int signal) const {
    const pid_t postmaster = Pid();
    if (postmaster <= 0 || kill(postmaster, signal) != 0) {
        return false;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;  // not a process
        }
        // /proc/PID/stat: "PID (NAME) STATE PPID ..."; NAME may hold spaces and ')'.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The last ')' ends the name, even when the name itself contains ')'. An unreadable stat,
        // such as one from a process that has just exited, has none and is skipped.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = -1;
        if (fields >> state >> parent && parent == postmaster) {
            kill(std::stoi(name), signal);
        }
    }
    return true;
}

// A directory path as host makes libpq use the Unix socket in that folder.
std::string PostgresServer::Conninfo(const std::string& database) const {
    return "host=" + dir_ + " dbname=" + database + " user=" + kSuperuser;
}

bool PostgresServer::CreateDatabase(const std::string& name) {
    PGconn* conn = PQconnectdb(Conninfo("postgres").c_str());
    // name is pasted unquoted into the SQL, so it must be a plain identifier, as the t_<pid>_<n>
    // names the tests use are. If the connection fails, the query fails and error_ gets the
    // connection's message.
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) {
        error_ = PQerrorMessage(conn);
    }
    PQclear(result);
    PQfinish(conn);
    return ok;
}

}  // namespace kov::testing
