// The simulated-bus backend: token devices are Unix stream sockets in a bus directory
// served by `kovsim serve`. Enumeration lists the token sockets, a handle is a connected
// socket, pass-through requests and bus-type queries are frames over it (simbus_protocol.h),
// and hot-plug is inotify on the directory. Only the bus is simulated: the host services
// stay the native ones.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform.h"
#include "simbus/simbus_protocol.h"

namespace kov::platform {

namespace {

using simbus::GetU32;
using simbus::PutU32;
using simbus::SendAll;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The token sockets in dir as (id, name), ordered by id.
std::optional<std::vector<std::pair<uint32_t, std::string>>> ListTokenSockets(
    const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) {
            return std::vector<std::pair<uint32_t, std::string>>{};  // no bus yet: no devices
        }
        return std::nullopt;
    }
    std::vector<std::pair<uint32_t, std::string>> tokens;
    while (dirent* e = readdir(d)) {
        const auto id = simbus::TokenIdFromSocketName(e->d_name);
        struct stat st {};
        if (id && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(st.st_mode)) {
            tokens.emplace_back(*id, e->d_name);
        }
    }
    closedir(d);
    std::sort(tokens.begin(), tokens.end());
    return tokens;
}

// When an exchange must be over; nullopt: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// 0, or the errno of the failure (ENODEV when the peer closed the connection, ETIMEDOUT
// when the deadline passed). The deadline bounds the whole read, not each recv(): a peer
// that trickles one byte at a time cannot stretch an exchange beyond it.
int RecvAll(int fd, uint8_t* out, size_t length, const Deadline& deadline) {
    size_t got = 0;
    while (got < length) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return ETIMEDOUT;
            }
            pollfd readable{fd, POLLIN, 0};
            const int ready =
                poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return ETIMEDOUT;
            }
            if (ready < 0) {
                return errno;
            }
        }
        const ssize_t n = recv(fd, out + got, length - got, deadline ? MSG_DONTWAIT : 0);
        if (n < 0 && (errno == EINTR || (deadline && errno == EAGAIN))) {
            continue;
        }
        if (n == 0) {
            return ENODEV;
        }
        if (n < 0) {
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

class SimbusHotplugReceiver final : public HotplugReceiver {
  public:
    explicit SimbusHotplugReceiver(std::string dir)
        : dir_(std::move(dir)), quit_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SimbusHotplugReceiver() override {
        if (quit_ >= 0) {
            close(quit_);
        }
    }

    bool Run(HotplugSink& sink, const std::function<void()>& ready) override {
        if (quit_ < 0) {
            return false;
        }
        // The bus may not have been started yet: watch the directory it will use.
        mkdir(dir_.c_str(), 0755);
        const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify < 0) {
            return false;
        }
        if (inotify_add_watch(inotify, dir_.c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
            close(inotify);
            return false;
        }
        ready();
        alignas(inotify_event) std::array<char, 8192> buffer;
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {quit_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            const ssize_t n = read(inotify, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            bool watchGone = false;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_IGNORED) {
                    watchGone = true;  // the directory itself went away
                    continue;
                }
                if (ev->len == 0 || !simbus::TokenIdFromSocketName(ev->name)) {
                    continue;
                }
                const std::string path = dir_ + "/" + ev->name;
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    sink.OnArrival(path);
                } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    sink.OnRemoval(path);
                }
            }
            if (watchGone) {
                break;
            }
        }
        close(inotify);
        return true;
    }

    void Quit() override {
        if (quit_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(quit_, &one, sizeof(one));
        }
    }

  private:
    std::string dir_;
    int quit_;
};

class SimbusBus final : public DeviceBus {
  public:
    explicit SimbusBus(std::string dir) : dir_(NormalDirectory(std::move(dir))) {}

    std::optional<std::vector<std::string>> EnumerateCdromPaths() override {
        const auto tokens = ListTokenSockets(dir_);
        if (!tokens) {
            return std::nullopt;
        }
        std::vector<std::string> paths;
        for (const auto& [id, name] : *tokens) {
            paths.push_back(dir_ + "/" + name);
        }
        return paths;
    }

    KovHandle OpenDevice(const std::string& devicePath) override {
        const std::string path = Resolve(devicePath);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) {
            return KOV_INVALID_HANDLE;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return KOV_INVALID_HANDLE;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return KOV_INVALID_HANDLE;
        }
        {
            // A fresh state: the number may have belonged to a connection closed earlier.
            std::lock_guard lock(connectionsMutex_);
            connections_[fd] = std::make_shared<Connection>();
        }
        return HandleFromFd(fd);
    }

    bool CloseDevice(KovHandle device) override {
        const int fd = FdFromHandle(device);
        if (fd < 0) {
            return false;
        }
        {
            std::lock_guard lock(connectionsMutex_);
            connections_.erase(fd);
        }
        return close(fd) == 0;
    }

    std::optional<uint32_t> QueryBusType(KovHandle device) override {
        std::string request;
        PutU32(request, 1);
        request.push_back(static_cast<char>(simbus::kOpBusType));
        std::vector<uint8_t> body;
        if (Exchange(FdFromHandle(device), request, 5, body) != 0 || body.size() != 8 ||
            GetU32(body.data()) != 0) {
            return std::nullopt;
        }
        return GetU32(body.data() + 4);
    }

    // The token socket the connection reaches: every connection to one token has the
    // same peer address.
    std::optional<std::string> DeviceIdentity(KovHandle device) override {
        sockaddr_un peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(FdFromHandle(device), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
            return std::nullopt;
        }
        const size_t size = length - offsetof(sockaddr_un, sun_path);
        return "unix:" + std::string(peer.sun_path, strnlen(peer.sun_path, size));
    }

    // The daemon answers a failed request with an errno: EIO when the simulated device did
    // not complete it (it rejected the request, or a fault was injected), as a real device
    // answers CHECK CONDITION; anything else is passed on as an OS error.
    PassThroughResult ScsiPassThrough(KovHandle device,
                                      const PassThroughRequest& request) override {
        if (request.transferLength > simbus::kMaxTransfer ||
            (request.direction != Direction::None && request.transferLength > 0 &&
             request.data == nullptr)) {
            return PassThroughResult::Of(PassThroughStatus::Refused);
        }
        const bool out = request.direction == Direction::Out;
        std::string frame;
        PutU32(frame, simbus::kPassThroughHeader + (out ? request.transferLength : 0));
        frame.push_back(static_cast<char>(simbus::kOpPassThrough));
        frame.append(reinterpret_cast<const char*>(request.cdb), sizeof(request.cdb));
        frame.push_back(static_cast<char>(
            out ? simbus::kDirOut
                : (request.direction == Direction::In ? simbus::kDirIn : simbus::kDirNone)));
        PutU32(frame, request.transferLength);
        if (out) {
            frame.append(reinterpret_cast<const char*>(request.data), request.transferLength);
        }
        std::vector<uint8_t> body;
        const int error = Exchange(FdFromHandle(device), frame, request.timeoutSeconds, body);
        if (error != 0) {
            return PassThroughResult::Os(error);
        }
        if (body.size() < 4) {
            return PassThroughResult::Os(EPROTO);
        }
        if (const uint32_t status = GetU32(body.data()); status != 0) {
            return status == EIO ? PassThroughResult::Of(PassThroughStatus::NotCompleted)
                                 : PassThroughResult::Os(static_cast<int>(status));
        }
        uint32_t moved = out ? request.transferLength : 0;
        if (request.direction == Direction::In) {
            moved =
                std::min<uint32_t>(static_cast<uint32_t>(body.size() - 4), request.transferLength);
            std::memcpy(request.data, body.data() + 4, moved);
        }
        return PassThroughResult::Done(moved);
    }

    std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() override {
        return std::make_unique<SimbusHotplugReceiver>(dir_);
    }

  private:
    static std::string NormalDirectory(std::string dir) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(dir, ec);
        std::string text = ec ? dir : p.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        }
        return text;
    }

    // Device paths compare case-insensitively, as on Windows: the engine lower-cases the
    // path of an arrival, and that path must still reach a bus whose directory name has
    // upper-case letters.
    std::string Resolve(const std::string& devicePath) const {
        const std::string prefix = Lower(dir_ + "/");
        if (Lower(devicePath.substr(0, prefix.size())) != prefix) {
            return devicePath;
        }
        const std::string wanted = Lower(devicePath.substr(prefix.size()));
        const auto tokens = ListTokenSockets(dir_);
        if (tokens) {
            for (const auto& [id, name] : *tokens) {
                if (Lower(name) == wanted) {
                    return dir_ + "/" + name;
                }
            }
        }
        return devicePath;
    }

    // What one connection needs of its own: requests on it are serialised so that two
    // threads sharing a handle never interleave frames, while requests on other
    // connections (other tokens) go on at the same time.
    struct Connection {
        std::mutex exchange;
    };

    // The state of the connection fd; made on first use for a descriptor this bus did not
    // open (another module's handle to a token, which is as valid here).
    std::shared_ptr<Connection> ConnectionOf(int fd) {
        std::lock_guard lock(connectionsMutex_);
        std::shared_ptr<Connection>& connection = connections_[fd];
        if (!connection) {
            connection = std::make_shared<Connection>();
        }
        return connection;
    }

    // One request/response round trip on its connection. timeoutSeconds bounds the whole
    // exchange (0: no limit).
    int Exchange(int fd, const std::string& request, uint32_t timeoutSeconds,
                 std::vector<uint8_t>& body) {
        if (fd < 0) {
            return EBADF;
        }
        // Held by this exchange, so a close on another thread cannot free it meanwhile.
        const std::shared_ptr<Connection> connection = ConnectionOf(fd);
        std::lock_guard lock(connection->exchange);
        // One deadline for the whole exchange, as the pass-through timeout means it.
        const Deadline deadline = timeoutSeconds == 0 ? Deadline{}
                                                      : std::chrono::steady_clock::now() +
                                                            std::chrono::seconds(timeoutSeconds);
        // A request frame fits the socket's buffer, so sending does not wait on the peer
        // reading; the send timeout only guards against a peer that never reads at all.
        const timeval limit{static_cast<time_t>(timeoutSeconds), 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (!SendAll(fd, request)) {
            const int error = errno == EPIPE ? ENODEV : errno;
            shutdown(fd, SHUT_RDWR);
            return error == 0 ? EIO : error;
        }
        uint8_t header[4];
        int error = RecvAll(fd, header, sizeof(header), deadline);
        const uint32_t length = error == 0 ? GetU32(header) : 0;
        if (error == 0 && length > simbus::kMaxResponseBody) {
            error = EPROTO;
        }
        if (error == 0) {
            body.resize(length);
            error = RecvAll(fd, body.data(), length, deadline);
        }
        if (error != 0) {
            // A half-read answer leaves the stream out of step: end the connection so
            // later requests fail cleanly instead of reading stale bytes.
            shutdown(fd, SHUT_RDWR);
        }
        return error;
    }

    std::string dir_;
    std::mutex connectionsMutex_;  // guards connections_ only, never held across an exchange
    std::map<int, std::shared_ptr<Connection>> connections_;
};

}  // namespace

std::unique_ptr<DeviceBus> CreateSimbusBus(const std::string& busDirectory) {
    return std::make_unique<SimbusBus>(busDirectory);
}

}  // namespace kov::platform
