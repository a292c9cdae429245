/*
 * Runs the simulated bus as a single-threaded poll loop. Start resolves the bus directory, refuses
 * to start when another bus answers, removes stale sockets, restores saved tokens, plugs more up
 * to the requested count and only then listens for control clients. Each token is served by its
 * own TokenServer with its own socket; servers signal Wake through an eventfd, and the loop then
 * reaps tokens that left and gathers which ones changed. Control clients send one JSON line and
 * get one reply through list, plug, unplug or dump. Plug and unplug save the state at once, token
 * changes at most every two seconds, and Shutdown stops every server before the final save.
 */
#include "kovsim/bus_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "common/hex.h"
#include "kovsim/connection.h"
#include "kovsim/token_server.h"
#include "sim/token.h"
#include "sim/token_options_json.h"
#include "simbus/simbus_protocol.h"

namespace kov::sim {

namespace {

namespace simbus = platform::simbus;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A client whose buffered input grows beyond this without a newline is disconnected.
constexpr size_t kMaxControlLine = 64 * 1024;
// Minimum gap between saves caused by token changes; control commands save at once.
constexpr auto kStateSaveInterval = std::chrono::seconds(2);

bool FitsSunPath(const std::string& path) {
    // Strictly less, so that the terminating NUL copied by memcpy also fits.
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// A listening Unix socket at path, created under a temporary name and renamed into place
// so that its name appears only once it accepts connections. -1 on failure.
int ListenAt(const std::string& dir, const std::string& name, const std::string& tempName) {
    const std::string path = dir + "/" + name;
    const std::string temp = dir + "/" + tempName;
    if (!FitsSunPath(path) || !FitsSunPath(temp)) {
        // Set so that the caller's strerror message names the length problem.
        errno = ENAMETOOLONG;
        return -1;
    }
    // Non-blocking, so an accept in the loop never stalls the daemon.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, temp.c_str(), temp.size() + 1);
    // A temporary file left by an earlier run would make bind fail.
    unlink(temp.c_str());
    // The rename comes after listen, so a client that finds the final name can connect at once;
    // rename also replaces a file already at that path.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        // Kept because unlink and close may overwrite errno before the caller reads it.
        const int saved = errno;
        unlink(temp.c_str());
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

uint32_t TokenIdFromJson(const json& j, const char* key) {
    const uint64_t id = Bounded(j, key, UINT32_MAX);
    // 0 is never a token id: Plug never gives it out and uses it to report failure.
    if (id == 0) {
        throw std::invalid_argument(std::string(key) + " must be a token id from 1 to " +
                                    std::to_string(UINT32_MAX));
    }
    return static_cast<uint32_t>(id);
}

namespace {

class BusDaemon {
  public:
    explicit BusDaemon(const ServeOptions& options) : options_(options) {}
    // Run also calls Shutdown; finished_ turns this second call into a no-op, so descriptors are
    // closed only once.
    ~BusDaemon() { Shutdown(); }

    int Run() {
        if (!Start()) {
            return 1;
        }
        std::cerr << "kovsim: serving " << devices_.size() << " token(s) on " << dir_ << "\n";
        Loop();
        Shutdown();
        return 0;
    }

  private:
    struct ControlClient {
        Connection connection;
        bool answered = false;  // closed once the reply has gone out
    };

    bool Start() {
        std::error_code ec;
        dir_ = std::filesystem::absolute(options_.busDirectory, ec).lexically_normal().string();
        // Trailing slashes are stripped so that joined paths have a single separator, e.g.
        // "/tmp/bus/" becomes "/tmp/bus"; the root "/" is kept.
        while (dir_.size() > 1 && dir_.back() == '/') {
            dir_.pop_back();
        }
        // A token socket's full path must fit a socket address (108 bytes).
        const std::string longest =
            dir_ + "/" + simbus::TokenSocketName(99999, options_.tokenDefaults.product);
        if (!FitsSunPath(longest)) {
            std::cerr << "kovsim: the bus directory path is too long (" << dir_.size()
                      << " characters): token socket paths must stay under "
                      << sizeof(sockaddr_un{}.sun_path)
                      << " bytes; choose a shorter directory such as /tmp/kovbus\n";
            return false;
        }
        // The error is ignored here; the directory check that follows reports the failure.
        std::filesystem::create_directories(dir_, ec);
        if (!std::filesystem::is_directory(dir_)) {
            std::cerr << "kovsim: cannot create the bus directory " << dir_ << "\n";
            return false;
        }
        controlPath_ = dir_ + "/" + simbus::kControlSocketName;
        // A successful connect means a live daemon; a socket file left by a killed one refuses the
        // connection and is removed next.
        if (BusAnswers()) {
            std::cerr << "kovsim: a bus is already running on " << dir_ << "\n";
            return false;
        }
        RemoveStaleSockets();

        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // Blocked and read through signalfd, so SIGINT and SIGTERM show up in poll and end the
        // loop normally instead of killing the process before Shutdown.
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        // Writing to a client that has hung up then returns an error instead of ending the daemon.
        signal(SIGPIPE, SIG_IGN);

        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            std::cerr << "kovsim: cannot create an event descriptor: " << std::strerror(errno)
                      << "\n";
            return false;
        }
        if (!options_.traceFile.empty()) {
            trace_ = std::fopen(options_.traceFile.c_str(), "a");
            if (trace_ == nullptr) {
                std::cerr << "kovsim: cannot open the trace file " << options_.traceFile << ": "
                          << std::strerror(errno) << "\n";
                return false;
            }
        }
        // Loaded before plugging, so restored tokens keep their ids and count toward the requested
        // number: two saved tokens with three requested plugs one more.
        if (!LoadState()) {
            return false;
        }
        while (devices_.size() < options_.tokens) {
            std::string error;
            if (Plug(options_.tokenDefaults, &error) == 0) {
                std::cerr << "kovsim: " << error << "\n";
                return false;
            }
        }
        // Created last, so a client can reach the control socket, and a second daemon's BusAnswers
        // succeeds, only once the bus is fully set up.
        controlFd_ = ListenAt(dir_, simbus::kControlSocketName, ".bind-control");
        if (controlFd_ < 0) {
            std::cerr << "kovsim: cannot listen on " << controlPath_ << ": " << std::strerror(errno)
                      << "\n";
            return false;
        }
        SaveState();
        // Tells Shutdown that the state file may be overwritten.
        started_ = true;
        return true;
    }

    bool BusAnswers() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
        const bool answers =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return answers;
    }

    // Sockets left behind by a bus that was killed without cleaning up.
    void RemoveStaleSockets() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const std::string name = entry.path().filename().string();
            // Only names the bus creates itself, and only if they are sockets, so other files in
            // the directory are left alone.
            if ((simbus::TokenIdFromSocketName(name) || name == simbus::kControlSocketName ||
                 name.rfind(simbus::kTempPrefix, 0) == 0) &&
                entry.is_socket(ec)) {
                std::filesystem::remove(entry.path(), ec);
            }
        }
    }

    bool LoadState() {
        if (options_.stateFile.empty()) {
            return true;
        }
        std::error_code ec;
        const auto status = std::filesystem::status(options_.stateFile, ec);
        // No file means a first start with nothing to restore.
        if (!std::filesystem::exists(status)) {
            return true;
        }
        // A directory cannot be replaced by the saved state, and a FIFO would hang the read.
        if (!std::filesystem::is_regular_file(status)) {
            std::cerr << "kovsim: the state file " << options_.stateFile
                      << " is not a regular file; name a file\n";
            return false;
        }
        std::ifstream in(options_.stateFile);
        // Parsed without exceptions; bad JSON comes back discarded and is rejected below.
        const json state = json::parse(in, nullptr, false);
        if (state.is_discarded() || !state.is_object() || !state.contains("tokens") ||
            !state["tokens"].is_array()) {
            std::cerr << "kovsim: the state file " << options_.stateFile
                      << " is not a saved bus; move it away or name another file\n";
            return false;
        }
        if (state.contains("next_id")) {
            if (!state["next_id"].is_number_unsigned() ||
                state["next_id"].get<uint64_t>() > kIdsExhausted) {
                std::cerr << "kovsim: the state file " << options_.stateFile
                          << " holds a next_id that is no token id\n";
                return false;
            }
            // Taken as a maximum so that next_id never goes back.
            nextId_ = std::max(nextId_, state["next_id"].get<uint64_t>());
        }
        for (const json& saved : state["tokens"]) {
            std::optional<Token> token = Token::LoadState(saved);
            // Duplicate ids and id 0 are rejected, since the device map is keyed by id.
            if (!token || devices_.count(token->Id()) != 0 || token->Id() == 0) {
                std::cerr << "kovsim: the state file " << options_.stateFile
                          << " holds a damaged token entry\n";
                return false;
            }
            // Kept above every restored id, e.g. next_id 3 with a saved token 7 gives 8, so a new
            // plug never reuses an id.
            nextId_ = std::max<uint64_t>(nextId_, uint64_t{token->Id()} + 1);
            std::string error;
            if (!AddDevice(std::make_unique<Token>(std::move(*token)), &error)) {
                std::cerr << "kovsim: " << error << "\n";
                return false;
            }
        }
        return true;
    }

    void SaveState() {
        // Cleared even when no state file is configured, so token changes alone never keep the
        // poll timeout short.
        dirty_ = false;
        lastSave_ = Clock::now();
        for (const auto& [id, server] : devices_) {
            server->TakeChanged();  // what changes from here on is saved next time
        }
        if (options_.stateFile.empty()) {
            return;
        }
        json tokens = json::array();
        for (const auto& [id, server] : devices_) {
            // A copy, so that the token is held up only while it is taken.
            tokens.push_back(server->Snapshot().SaveState());
        }
        const json state = {{"version", 1}, {"next_id", nextId_}, {"tokens", tokens}};
        // Written aside and renamed, so a crash never leaves half a state file.
        const std::string temp = options_.stateFile + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << state.dump() << "\n";
            // On a failed write the old state file stays in place untouched.
            if (!out) {
                std::cerr << "kovsim: cannot write the state file " << temp << "\n";
                return;
            }
        }
        if (std::rename(temp.c_str(), options_.stateFile.c_str()) != 0) {
            std::cerr << "kovsim: cannot replace the state file " << options_.stateFile << "\n";
        }
    }

    bool AddDevice(std::unique_ptr<Token> token, std::string* error) {
        const uint32_t id = token->Id();
        const std::string name = simbus::TokenSocketName(id, token->Options().product);
        const int listenFd =
            ListenAt(dir_, name, std::string(simbus::kTempPrefix) + std::to_string(id));
        if (listenFd < 0) {
            *error = "cannot create the socket of token " + std::to_string(id) + " in " + dir_ +
                     ": " + std::strerror(errno);
            return false;
        }
        devices_[id] = std::make_unique<TokenServer>(std::move(token), listenFd, dir_ + "/" + name,
                                                     trace_, [this] { Wake(); });
        return true;
    }

    // The new token's id, or 0 with *error set. Ids are never used twice: once the last
    // 32-bit id is given out, plugging is refused.
    uint32_t Plug(TokenOptions options, std::string* error) {
        if (nextId_ >= kIdsExhausted) {
            *error = "the bus has given out every token id (1 to 4294967295)";
            return 0;
        }
        const auto id = static_cast<uint32_t>(nextId_);
        if (options.serial == std::array<uint8_t, 8>{}) {
            options.serial = DefaultSerial(id);
        }
        if (!AddDevice(std::make_unique<Token>(id, std::move(options)), error)) {
            return 0;
        }
        // Advanced only after the socket exists, so a failed plug does not use up an id.
        ++nextId_;
        return id;
    }

    // Takes token id off the bus (socket file removed, its connections closed); waits only
    // for that token's model operation in progress.
    bool Unplug(uint32_t id) {
        auto it = devices_.find(id);
        if (it == devices_.end()) {
            return false;
        }
        // Stopped before being erased, so its thread and connections end before the server object
        // is destroyed.
        it->second->Stop();
        devices_.erase(it);
        return true;
    }

    // Forgets the tokens that left the bus by themselves (unplug-after); true if any did.
    bool Reap() {
        return std::erase_if(devices_, [](const auto& entry) { return entry.second->Gone(); }) > 0;
    }

    // Called from token servers' threads.
    void Wake() {
        const uint64_t one = 1;
        // The eventfd adds up writes, so several wakes before the loop reads it yield a single
        // wake-up.
        [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof(one));
    }

    // Control requests and the state file. The tokens are served by their own threads.
    void Loop() {
        for (;;) {
            // Rebuilt on each pass because controls_ changes; entries 0 to 2 are fixed, and client
            // i is at index 3 + i.
            std::vector<pollfd> fds;
            fds.push_back({signalFd_, POLLIN, 0});
            fds.push_back({controlFd_, POLLIN, 0});
            fds.push_back({wakeFd_, POLLIN, 0});
            for (const ControlClient& c : controls_) {
                fds.push_back(
                    {c.connection.Fd(), static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
            }
            // Without pending changes the loop sleeps until an event; otherwise until the save is
            // due, e.g. 500 ms when the last save was 1.5 s ago, never below 0.
            int timeout = -1;
            if (dirty_ && !options_.stateFile.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    lastSave_ + kStateSaveInterval - Clock::now());
                timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
            }
            // An interrupted poll goes round again; any other error ends the loop and Run shuts
            // down.
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                return;
            }
            if (fds[0].revents != 0) {
                return;  // SIGINT or SIGTERM
            }
            // Counted before accept, because a client accepted in this pass has no entry in fds
            // yet.
            const size_t polled = controls_.size();
            if (fds[1].revents & POLLIN) {
                const int fd = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    controls_.push_back({Connection(fd), false});
                }
            }
            if (fds[2].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof(count));
                if (Reap()) {
                    SaveState();
                }
                for (const auto& [id, server] : devices_) {
                    // TakeChanged comes first in the expression so that it runs on every server
                    // and clears each flag, even once dirty_ is already true.
                    dirty_ = server->TakeChanged() || dirty_;
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                if (fds[3 + i].revents != 0) {
                    ServeControl(controls_[i]);
                }
            }
            // Removed only after the serving loop, so indices into controls_ stay aligned with fds
            // while it runs.
            std::erase_if(controls_, [](const ControlClient& c) { return c.connection.closed; });
            if (dirty_ && Clock::now() - lastSave_ >= kStateSaveInterval) {
                SaveState();
            }
        }
    }

    // One JSON line in, one JSON line out, then the connection ends. A client that is slow
    // to take a long reply (a dump) holds up only its own connection.
    void ServeControl(ControlClient& c) {
        Connection& connection = c.connection;
        if (c.answered) {
            // Closed when the flush fails or nothing remains to send.
            connection.closed = !connection.Flush() || !connection.Sending();
            return;
        }
        if (!connection.Receive()) {
            connection.closed = true;
            return;
        }
        std::vector<uint8_t>& input = connection.Input();
        const auto newline = std::find(input.begin(), input.end(), '\n');
        if (newline == input.end()) {
            // A partial line waits for more input, up to the limit.
            if (input.size() > kMaxControlLine) {
                connection.closed = true;
            }
            return;
        }
        const std::string line(input.begin(), newline);
        // Marked before Send, so any part of the reply left unsent is flushed on the next writable
        // poll; bytes after the first newline are ignored.
        c.answered = true;
        connection.closed = !connection.Send(Control(line).dump() + "\n") || !connection.Sending();
    }

    json Control(const std::string& line) {
        // Tokens that have just left by themselves are gone for every request.
        if (Reap()) {
            SaveState();
        }
        const json request = json::parse(line, nullptr, false);
        try {
            if (request.is_discarded() || !request.is_object()) {
                throw std::invalid_argument("the request is no JSON object");
            }
            // A missing or non-string cmd throws and is answered as an error below.
            const std::string cmd = request.at("cmd").get<std::string>();
            if (cmd == "list") {
                json devices = json::array();
                for (const auto& [id, server] : devices_) {
                    devices.push_back({{"id", id},
                                       {"device_path", server->Path()},
                                       {"serial", ToHex(server->Serial())}});
                }
                return {{"ok", true}, {"devices", devices}};
            }
            if (cmd == "plug") {
                const TokenOptions options =
                    OptionsFromJson(request.value("options", json::object()), TokenOptions{});
                // Checked against the id this plug is about to receive, so an options product that
                // makes the path too long is refused as a bad request.
                if (!FitsSunPath(
                        dir_ + "/" +
                        simbus::TokenSocketName(static_cast<uint32_t>(nextId_), options.product))) {
                    throw std::invalid_argument("the device path would not fit a socket address");
                }
                std::string error;
                const uint32_t id = Plug(options, &error);
                if (id == 0) {
                    throw std::runtime_error(error);
                }
                // Saved at once so that a restart after this reply keeps the new token.
                SaveState();
                return {{"ok", true}, {"id", id}, {"device_path", devices_[id]->Path()}};
            }
            if (cmd == "unplug") {
                json unplugged = json::array();
                if (request.value("all", false)) {
                    while (!devices_.empty()) {
                        unplugged.push_back(devices_.begin()->first);
                        // The map is ordered, so "all" unplugs and reports the ids in ascending
                        // order.
                        Unplug(devices_.begin()->first);
                    }
                } else {
                    const uint32_t id = TokenIdFromJson(request, "id");
                    if (!Unplug(id)) {
                        throw std::invalid_argument("no token " + std::to_string(id) +
                                                    " is plugged");
                    }
                    unplugged.push_back(id);
                }
                SaveState();
                return {{"ok", true}, {"unplugged", unplugged}};
            }
            if (cmd == "dump") {
                const uint32_t id = TokenIdFromJson(request, "id");
                const auto it = devices_.find(id);
                if (it == devices_.end()) {
                    throw std::invalid_argument("no token " + std::to_string(id) + " is plugged");
                }
                // Taken from a copy: the token goes on answering while it is dumped.
                return {{"ok", true}, {"dump", it->second->Snapshot().Dump(it->second->Path())}};
            }
            throw std::invalid_argument("unknown command " + cmd);
        } catch (const std::exception& e) {
            return {{"ok", false}, {"error", e.what()}};
        }
    }

    void Shutdown() {
        if (finished_) {
            return;
        }
        finished_ = true;
        if (controlFd_ >= 0) {
            // Closed and unlinked first, so no new request can arrive while the tokens stop.
            close(controlFd_);
            unlink(controlPath_.c_str());
        }
        controls_.clear();
        // Servers that already left by themselves are dropped before the rest are stopped.
        Reap();
        // Every token stops answering before the state is saved, so the saved state is
        // the last one the hosts saw.
        for (auto& [id, server] : devices_) {
            server->Stop();
        }
        // A bus that did not start leaves the state file as it found it (it may be one the
        // operator was just told to move away).
        if (started_) {
            SaveState();
        }
        // Destroyed only after the final save, which still reads their tokens.
        devices_.clear();
        if (trace_ != nullptr) {
            // Closed after the servers that were given this stream are destroyed.
            std::fclose(trace_);
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
        if (signalFd_ >= 0) {
            close(signalFd_);
        }
    }

    // A reference: the options must outlive the daemon, as they do in Serve.
    const ServeOptions& options_;
    std::string dir_;
    std::string controlPath_;
    int controlFd_ = -1;
    int signalFd_ = -1;
    std::FILE* trace_ = nullptr;
    int wakeFd_ = -1;  // eventfd: a token server changed its token or left the bus
    std::map<uint32_t, std::unique_ptr<TokenServer>> devices_;
    std::vector<ControlClient> controls_;
    // 64 bits, so that the id after the last 32-bit one is seen instead of wrapping to 0.
    static constexpr uint64_t kIdsExhausted = uint64_t{UINT32_MAX} + 1;
    // The next id Plug gives out; LoadState only raises it.
    uint64_t nextId_ = 1;
    // Some token changed since the last save, so a save is pending.
    bool dirty_ = false;
    Clock::time_point lastSave_ = Clock::now();
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace

int Serve(const ServeOptions& options) {
    try {
        BusDaemon daemon(options);
        // Returns 1 when Start fails, 0 once the loop ends on a signal or a poll error.
        return daemon.Run();
    } catch (const std::exception& e) {
        // Whatever the file system or the standard library threw: a message, not an abort.
        std::cerr << "kovsim: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kov::sim
