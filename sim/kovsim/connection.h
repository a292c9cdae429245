// One accepted stream connection of the bus: the bytes received and not yet handled, and
// the bytes of answers the peer has not taken yet. Sending never blocks: what the socket
// does not take now stays queued until the socket is writable again, so a peer that stops
// reading holds up only its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kov::sim {

class Connection {
  public:
    // Takes ownership of fd (a connected stream socket); closed on destruction.
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }

    // Appends what the socket holds now (at most 16 KiB) to Input(). false when the peer
    // closed the connection or it failed; true also when nothing was waiting.
    bool Receive();
    std::vector<uint8_t>& Input() { return input_; }

    // Queues bytes behind any still unsent and sends as much as the socket takes now.
    // false when the connection failed (the peer is gone).
    bool Send(const std::string& bytes);
    // Sends as much queued output as the socket takes now; false when the connection failed.
    bool Flush();
    // Whether queued output is still waiting for the socket.
    bool Sending() const { return sent_ < output_.size(); }

    bool closed = false;  // to be dropped by its owner

  private:
    int fd_;
    std::vector<uint8_t> input_;
    std::string output_;
    size_t sent_ = 0;
};

}  // namespace kov::sim
