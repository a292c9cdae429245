/*
 * Connects to the control socket in the bus directory, writes the request as one JSON line, and
 * reads until a newline arrives, the peer closes, or ten seconds pass without data. The text
 * before the first newline must parse as a JSON object. Every failure goes through fail, which
 * records the reason when asked and yields nullopt. The Closer closes the socket on every return
 * path.
 */
#include "kovsim/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simbus/simbus_protocol.h"

namespace kov::sim {

std::optional<nlohmann::json> ControlRequest(const std::string& busDirectory,
                                             const nlohmann::json& request, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<nlohmann::json> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    const std::string path = busDirectory + "/" + platform::simbus::kControlSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path that fills it exactly is rejected
    // too.
    if (path.size() >= sizeof(address.sun_path)) {
        return fail("bus directory path too long: " + busDirectory);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail("no bus answers on " + busDirectory + " (" + std::strerror(errno) + ")");
    }
    // After ten seconds without data, recv fails and the read loop ends with whatever arrived; the
    // parse below then decides.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string line = request.dump() + "\n";
    for (size_t sent = 0; sent < line.size();) {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        // An interrupted send adds nothing and is retried. Any other failure, including a return
        // of 0, ends the request.
        if (n <= 0 && errno != EINTR) {
            return fail(std::string("sending to the bus failed: ") + std::strerror(errno));
        }
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::string reply;
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    // With no newline, find gives npos and the whole reply is parsed. Passing false as
    // allow_exceptions makes bad text come back discarded instead of throwing.
    auto parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return fail("the bus on " + busDirectory + " sent no valid answer");
    }
    return parsed;
}

}  // namespace kov::sim
