// One plugged token of the bus, served on its own thread: its listening socket, its
// connections, its latency timer and its model. Nothing one token does (a long model
// operation, a reply held back by its latency, a client that stops reading) waits on or
// delays another token's server.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/token.h"

namespace kov::sim {

class TokenServer {
  public:
    // Serves token on listenFd (a listening Unix socket at path; both owned from here on)
    // from a new thread. trace: an open trace file shared by all tokens, or nullptr (lines
    // are written whole with one stdio call each, which locks the stream). changed is
    // called from the server's thread when the token's state first changes after
    // TakeChanged(), and when the server's thread has ended (the token left the bus); it
    // must not block. Throws std::system_error when the server cannot be set up (the
    // socket is then closed and its file removed).
    TokenServer(std::unique_ptr<Token> token, int listenFd, std::string path, std::FILE* trace,
                std::function<void()> changed);
    // Stop()s the server.
    ~TokenServer();
    TokenServer(const TokenServer&) = delete;
    TokenServer& operator=(const TokenServer&) = delete;

    uint32_t Id() const { return id_; }
    const std::string& Path() const { return path_; }
    const std::array<uint8_t, 8>& Serial() const { return serial_; }

    // Takes the token off the bus: the thread ends, the socket file is removed, then every
    // connection is closed (so a host that sees its connection end finds the device gone).
    // Waits for a model operation in progress to finish. Idempotent.
    void Stop();
    // Whether the token has left the bus (unplug-after, or Stop()).
    bool Gone() const { return gone_.load(); }

    // A copy of the token as it is between two requests (taken under the token's lock, so
    // the caller can dump or save it without holding the token up).
    Token Snapshot() const;
    // Whether the token's state changed since the last call; clears the mark.
    bool TakeChanged() { return changed_.exchange(false); }

  private:
    struct Client;

    void Serve();
    // Answers the complete requests client has sent, one at a time; true when the token
    // is due to leave the bus (unplug-after).
    bool HandleFrames(Client& client);
    // The response frame to one request body, from the token under its lock; sets *leave
    // when the token is due to leave the bus.
    std::string Answer(const std::vector<uint8_t>& body, bool* leave);
    uint32_t PassThrough(Token& token, const std::vector<uint8_t>& body, std::string& payload);
    void Trace(const std::array<uint8_t, 10>& cdb, uint8_t dir, const std::vector<uint8_t>& data,
               bool ok);

    const uint32_t id_;
    const std::string path_;
    const std::array<uint8_t, 8> serial_;
    const uint32_t latencyMs_;
    std::FILE* const trace_;
    const std::function<void()> notify_;

    mutable std::mutex tokenLock_;  // guards token_ between the server and Snapshot()
    std::unique_ptr<Token> token_;

    int listenFd_;
    int stopFd_;  // eventfd: Stop() wakes the thread
    std::atomic<bool> changed_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

}  // namespace kov::sim
