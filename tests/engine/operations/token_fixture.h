// A scripted token on the fake platform: every command the engine writes is recorded, and
// the reply to the following read is chosen by a handler over that command (default: GET
// CHALLENGE gets 8 bytes, the serial 8 bytes, everything else just 90 00). The operations
// reach it through Channel(), a token channel without a lock.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "support/fake_platform.h"
#include "transport/token_channel.h"

namespace kov::testing {

class ScriptedToken {
  public:
    using Handler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& command)>;

    explicit ScriptedToken(FakePlatform& fake,
                           KovHandle device = reinterpret_cast<KovHandle>(intptr_t{7}))
        : channel_(fake, device, nullptr) {
        fake.SetFallback([this](const LoggedRequest& request) {
            std::lock_guard lock(mutex_);
            if (request.direction == platform::Direction::Out) {
                if (request.cdb[0] == 0xFF) {
                    commands_.push_back(request.dataOut);
                }
                return ScriptedReply{};
            }
            if (request.cdb[0] != 0xFF) {  // sector read-back
                return ScriptedReply{
                    0, sectorReadBack_ ? sectorReadBack_(request) : std::vector<uint8_t>{}};
            }
            const std::vector<uint8_t>& command = commands_.back();
            if (handler_) {
                auto reply = handler_(command);
                if (!reply.empty()) {
                    return ScriptedReply{0, reply};
                }
            }
            return ScriptedReply{0, DefaultReply(command)};
        });
    }

    static std::vector<uint8_t> DefaultReply(const std::vector<uint8_t>& command) {
        if (command.size() >= 2 && command[0] == 0x00 && command[1] == 0x84) {
            return {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
        }
        if (command.size() >= 2 && command[0] == 0x80 && command[1] == 0xEA) {
            return {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x90, 0x00};
        }
        if (command.size() == 5 && command[0] == 0x57) {  // reset: 17 bytes, COS 0x13
            return {0x3B, 0, 0, 0, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        }
        return {0x90, 0x00};
    }

    void SetHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void SetSectorReadBack(std::function<std::vector<uint8_t>(const LoggedRequest&)> f) {
        std::lock_guard lock(mutex_);
        sectorReadBack_ = std::move(f);
    }
    // Tunnel commands as sent, GET CHALLENGEs left out.
    std::vector<std::vector<uint8_t>> Commands() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> result;
        for (const auto& c : commands_) {
            if (!(c.size() == 5 && c[0] == 0x00 && c[1] == 0x84)) {
                result.push_back(c);
            }
        }
        return result;
    }

    transport::TokenChannel& Channel() { return channel_; }

  private:
    transport::TokenChannel channel_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> commands_;
    Handler handler_;
    std::function<std::vector<uint8_t>(const LoggedRequest&)> sectorReadBack_;
};

}  // namespace kov::testing
