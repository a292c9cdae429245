/*
 * Runs one simulated token behind its own listening socket on a dedicated thread. Serve polls the
 * stop eventfd, the listener and every client. HandleFrames cuts length-prefixed requests out of a
 * client's input, and Answer builds each response from the token model under tokenLock_, so
 * Snapshot on another thread sees the token only between requests. Replies to data-out
 * pass-through requests wait out the token's latency before going out. The thread ends on Stop, on
 * a poll failure, on an exception, or once unplug-after is reached with nothing pending; it then
 * removes the socket file and calls notify_.
 */
#include "kovsim/token_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include "common/hex.h"
#include "kovsim/connection.h"
#include "simbus/simbus_protocol.h"

namespace kov::sim {

namespace simbus = platform::simbus;
using Clock = std::chrono::steady_clock;

struct TokenServer::Client {
    Connection connection;
    std::string held;               // a reply held back by the token's latency
    Clock::time_point heldUntil{};  // when it may go out
};

TokenServer::TokenServer(std::unique_ptr<Token> token, int listenFd, std::string path,
                         std::FILE* trace, std::function<void()> changed)
    : id_(token->Id()),
      path_(std::move(path)),
      serial_(token->Options().serial),
      latencyMs_(token->Options().latencyMs),
      trace_(trace),
      notify_(std::move(changed)),
      token_(std::move(token)),
      listenFd_(listenFd),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A throwing constructor runs no destructor, so the socket and its file are released here.
    if (stopFd_ < 0) {
        const int error = errno;
        close(listenFd_);
        unlink(path_.c_str());
        throw std::system_error(error, std::generic_category(),
                                "cannot serve token " + std::to_string(id_));
    }
    // The thread starts last, after every member it reads is initialised; if it cannot start, the
    // same resources are released.
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (...) {
        close(stopFd_);
        close(listenFd_);
        unlink(path_.c_str());
        throw;
    }
}

// Stop joins the thread before stopFd_ is closed, because the thread polls that descriptor until
// it ends.
TokenServer::~TokenServer() {
    Stop();
    if (stopFd_ >= 0) {
        close(stopFd_);
    }
}

void TokenServer::Stop() {
    // After a first Stop the thread is no longer joinable, so repeated calls return at once. If
    // the thread already ended by itself, the join returns immediately.
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof(one));
    thread_.join();
}

Token TokenServer::Snapshot() const {
    std::lock_guard lock(tokenLock_);
    return *token_;
}

void TokenServer::Serve() {
    std::vector<Client> clients;
    bool leaveDue = false;  // unplug-after reached: leave once the last answer has gone out
    try {
        for (;;) {
            // Index 0 is the stop eventfd, index 1 the listener, and index 2 + i client i; the
            // handling below relies on this layout.
            std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
            std::optional<Clock::duration> timeout;  // none: until something happens
            const auto now = Clock::now();
            for (const Client& c : clients) {
                // A connection whose reply is held back or still being sent is not read
                // meanwhile: one request, then one response.
                short events = POLLIN;
                if (!c.held.empty()) {
                    events = 0;
                    const Clock::duration wait =
                        std::max(Clock::duration::zero(), c.heldUntil - now);
                    // The timeout is the earliest held deadline, and a deadline already past gives
                    // zero, so ppoll returns at once. For example, replies due in 3 ms and 7 ms
                    // give 3 ms.
                    timeout = timeout ? std::min(*timeout, wait) : wait;
                } else if (c.connection.Sending()) {
                    events = POLLOUT;
                }
                fds.push_back({c.connection.Fd(), events, 0});
            }
            // To the nanosecond: a wait rounded down to whole milliseconds would spin
            // through the last one of every held answer.
            timespec until{};
            if (timeout) {
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
                // 1.5 s is 1500000000 ns, which splits into 1 s and 500000000 ns.
                until.tv_sec = static_cast<time_t>(ns / 1000000000);
                until.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            if (ppoll(fds.data(), fds.size(), timeout ? &until : nullptr, nullptr) < 0 &&
                errno != EINTR) {
                break;
            }
            // Stop wins over any pending input; requests still queued are not answered.
            if (fds[0].revents != 0) {
                break;  // Stop()
            }
            // A client accepted in this round has no pollfd entry yet, so only the first polled
            // clients are matched with fds[2 + i]; the new one is polled next round.
            const size_t polled = clients.size();
            if (fds[1].revents & POLLIN) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    clients.push_back({Connection(fd), {}, {}});
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                Client& c = clients[i];
                const short revents = fds[2 + i].revents;
                if (revents == 0) {
                    continue;
                }
                // A client with output still queued and no held reply is flushed; every other
                // client that reported an event is read.
                const bool ok = c.held.empty() && c.connection.Sending() ? c.connection.Flush()
                                                                         : c.connection.Receive();
                if (!ok) {
                    c.connection.closed = true;
                    continue;
                }
                // HandleFrames is called before the || so it runs even after leaveDue is already
                // true.
                leaveDue = HandleFrames(c) || leaveDue;
            }
            // The clock is read again after handling, so a reply that became due during this round
            // goes out now, not a poll later.
            const auto due = Clock::now();
            for (Client& c : clients) {
                if (!c.connection.closed && !c.held.empty() && c.heldUntil <= due) {
                    // held is emptied before Send, so the HandleFrames call below may answer a
                    // request that queued up meanwhile.
                    const std::string reply = std::move(c.held);
                    c.held.clear();
                    if (!c.connection.Send(reply)) {
                        c.connection.closed = true;
                        continue;
                    }
                    leaveDue = HandleFrames(c) || leaveDue;  // a request that arrived meanwhile
                }
            }
            // Erasing a client destroys its Connection, which closes the socket.
            std::erase_if(clients, [](const Client& c) { return c.connection.closed; });
            // The token leaves only once the answers it still holds back have gone out.
            if (leaveDue && std::none_of(clients.begin(), clients.end(), [](const Client& c) {
                    return !c.held.empty() || c.connection.Sending();
                })) {
                break;
            }
        }
    } catch (const std::exception& e) {
        // Whatever the model or the standard library threw (memory, ...): this token
        // leaves the bus with a message; the others go on.
        std::cerr << "kovsim: token " << id_ << " leaves the bus: " << e.what() << "\n";
    }
    // Off the bus: the socket file goes first, so a host that sees its connection end
    // finds the device gone.
    gone_ = true;
    close(listenFd_);
    unlink(path_.c_str());
    clients.clear();
    // Gone() already reads true by the time the owner is told.
    notify_();
}

// A frame is a 4-byte length followed by that many body bytes; a length of 20 needs 24 bytes in
// input. The loop stops while a reply is held or still being sent, so each client has one request
// in flight.
bool TokenServer::HandleFrames(Client& c) {
    bool leave = false;
    std::vector<uint8_t>& input = c.connection.Input();
    while (c.held.empty() && !c.connection.Sending() && !c.connection.closed && input.size() >= 4) {
        const uint32_t length = simbus::GetU32(input.data());
        // A zero or oversized length closes the connection instead of waiting for a body that may
        // never come.
        if (length == 0 || length > simbus::kMaxRequestBody) {
            c.connection.closed = true;  // not a client of this protocol
            break;
        }
        if (input.size() < 4 + length) {
            break;
        }
        const std::vector<uint8_t> body(input.begin() + 4, input.begin() + 4 + length);
        input.erase(input.begin(), input.begin() + 4 + length);
        std::string reply = Answer(body, &leave);
        // notify_ fires only on the false-to-true transition; TakeChanged resets the mark, so the
        // owner gets one call per batch of changes. Every request sets it, including bus-type
        // queries.
        if (!changed_.exchange(true)) {
            notify_();
        }
        // Held once per exchange: the request that hands the token a command or a sector.
        const bool dataOut = body[0] == simbus::kOpPassThrough &&
                             body.size() >= simbus::kPassThroughHeader &&
                             body[11] == simbus::kDirOut;
        if (latencyMs_ > 0 && dataOut) {
            c.held = std::move(reply);
            c.heldUntil = Clock::now() + std::chrono::milliseconds(latencyMs_);
        } else if (!c.connection.Send(reply)) {
            c.connection.closed = true;
        }
    }
    return leave;
}

// The frame is the length (4 + payload size), the status, then the payload. A bus-type answer with
// its 4-byte payload has length 8 and 12 bytes in all. The status is EINVAL for an unknown or
// malformed request, and EIO when the model fails.
std::string TokenServer::Answer(const std::vector<uint8_t>& body, bool* leave) {
    std::lock_guard lock(tokenLock_);
    Token& token = *token_;
    uint32_t status = 0;
    std::string payload;
    if (body[0] == simbus::kOpBusType && body.size() == 1) {
        simbus::PutU32(payload, token.Options().busType);
    } else if (body[0] == simbus::kOpPassThrough && body.size() >= simbus::kPassThroughHeader) {
        status = PassThrough(token, body, payload);
    } else {
        status = EINVAL;
    }
    *leave = *leave || token.WantsUnplug();
    std::string reply;
    simbus::PutU32(reply, static_cast<uint32_t>(4 + payload.size()));
    simbus::PutU32(reply, status);
    reply += payload;
    return reply;
}

// The body is laid out as the opcode byte, a 10-byte CDB at offset 1, the direction at 11, and a
// 4-byte transfer length at 12, with data-out bytes after the header. Only data-out may carry
// data, and exactly transfer bytes of it: out with transfer 512 needs 512 bytes, while in or none
// need zero.
uint32_t TokenServer::PassThrough(Token& token, const std::vector<uint8_t>& body,
                                  std::string& payload) {
    std::array<uint8_t, 10> cdb{};
    std::copy_n(body.begin() + 1, 10, cdb.begin());
    const uint8_t dir = body[11];
    const uint32_t transfer = simbus::GetU32(body.data() + 12);
    const size_t dataOut = body.size() - simbus::kPassThroughHeader;
    if (dir > simbus::kDirIn || transfer > simbus::kMaxTransfer ||
        dataOut != (dir == simbus::kDirOut ? transfer : 0)) {
        return EINVAL;
    }
    const auto direction = dir == simbus::kDirOut  ? TransferDirection::Out
                           : dir == simbus::kDirIn ? TransferDirection::In
                                                   : TransferDirection::None;
    const std::span<const uint8_t> out(body.data() + simbus::kPassThroughHeader, dataOut);
    const PassThroughAnswer answer = token.PassThrough(cdb, direction, out, transfer);
    // The trace shows the data the token returned for reads, and the data it was handed otherwise;
    // for none this is empty.
    Trace(cdb, dir,
          direction == TransferDirection::In ? answer.dataIn
                                             : std::vector<uint8_t>(out.begin(), out.end()),
          answer.ok);
    if (!answer.ok) {
        return EIO;
    }
    // A failed exchange gives EIO with an empty payload.
    payload.assign(answer.dataIn.begin(), answer.dataIn.end());
    return 0;
}

void TokenServer::Trace(const std::array<uint8_t, 10>& cdb, uint8_t dir,
                        const std::vector<uint8_t>& data, bool ok) {
    if (trace_ == nullptr) {
        return;
    }
    const nlohmann::json line = {
        {"token", id_},
        {"cdb", ToHex(cdb)},
        {"dir", dir == simbus::kDirOut ? "out" : (dir == simbus::kDirIn ? "in" : "none")},
        {"data", ToHex(data)},
        {"ok", ok}};
    // One call per line: stdio locks the stream, so lines of several tokens never mix.
    std::fprintf(trace_, "%s\n", line.dump().c_str());
    // Each line is flushed at once, so it is in the file even if the process is killed later.
    std::fflush(trace_);
}

}  // namespace kov::sim
