/*
 * Non-blocking I/O for one accepted bus connection. Receive appends whatever is readable to the
 * input buffer. Send appends to the output queue, and Flush writes from the sent_ offset until the
 * socket refuses more, resetting the queue only once everything has gone out. The move operations
 * hand the descriptor over and leave -1 behind, so only one object ever closes it.
 */
#include "kovsim/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kov::sim {

Connection::~Connection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Connection::Connection(Connection&& other) noexcept
    : closed(other.closed),
      fd_(std::exchange(other.fd_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      sent_(other.sent_) {}

// The self-move check matters: without it the descriptor would be closed and then taken back as
// fd_.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        closed = other.closed;
        fd_ = std::exchange(other.fd_, -1);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        sent_ = other.sent_;
    }
    return *this;
}

bool Connection::Receive() {
    uint8_t buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    // EAGAIN means nothing is waiting, so the connection stays. A return of 0 is the peer's
    // orderly close and falls through to false.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    input_.insert(input_.end(), buffer, buffer + n);
    return true;
}

bool Connection::Send(const std::string& bytes) {
    output_ += bytes;
    return Flush();
}

// Partial sends advance sent_. For example, with 10 bytes queued and 6 taken, sent_ becomes 6 and
// Sending() is true; a later Flush sends the last 4 and then clears the queue. MSG_NOSIGNAL turns
// a vanished peer into a failed send instead of SIGPIPE.
bool Connection::Flush() {
    while (sent_ < output_.size()) {
        const ssize_t n =
            send(fd_, output_.data() + sent_, output_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;  // the rest goes out once the socket is writable
        }
        if (n <= 0) {
            return false;
        }
        sent_ += static_cast<size_t>(n);
    }
    output_.clear();
    sent_ = 0;
    return true;
}

}  // namespace kov::sim
