// Fuzzes the exchange and SendApdu with whatever a token may answer: the input scripts the
// pass-through replies (lengths up to beyond the transfer area, failures, endless 61 XX
// chains) on the fake platform, and one command goes out through a token channel's
// Exchange or LockedExchange, SendApdu or TransmitApdu under each secure-messaging mode. Nothing
// may crash, loop without end, or report more stored bytes than the caller's buffer holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/fake_platform.h"
#include "transport/apdu.h"
#include "transport/token_channel.h"

namespace {

using kov::testing::FakePlatform;
using kov::testing::ScriptedReply;

// Reads the input front to back; reads past the end give zeros.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- > 0 && !Empty()) {
            out.push_back(Byte());
        }
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::transport;
    Input in(data, size);
    const uint8_t mode = in.Byte();
    const uint32_t capacity = static_cast<uint32_t>(in.Byte()) << 5;  // 0 .. 8160
    const bool repeatLast = (in.Byte() & 1) != 0;

    FakePlatform platform;
    // Replies: a flags byte (bit 0: the request fails; bit 1: a long reply), a length, data.
    std::vector<ScriptedReply> replies;
    while (!in.Empty() && replies.size() < 64) {
        const uint8_t flags = in.Byte();
        size_t length = in.Byte();
        if ((flags & 2) != 0) {
            length = length * 24;  // up to 6120 bytes: beyond the 4160-byte area
        }
        ScriptedReply reply;
        reply.error = (flags & 1) != 0 ? 5 : 0;
        reply.dataIn = in.Bytes(length);
        if ((flags & 4) != 0 && reply.dataIn.size() >= 2) {
            reply.dataIn.resize(2);
            reply.dataIn[0] = 0x61;  // "more data": starts or continues a chain
        }
        replies.push_back(reply);
    }
    platform.QueueReplies(replies);
    // A token that keeps answering the last reply for ever (for example 61 XX).
    const ScriptedReply last = replies.empty() ? ScriptedReply{} : replies.back();
    platform.SetFallback([&](const kov::testing::LoggedRequest&) {
        return repeatLast ? last : ScriptedReply{5, {}};
    });

    const KovHandle device = reinterpret_cast<KovHandle>(static_cast<intptr_t>(7));
    std::vector<uint8_t> response(capacity);
    uint32_t length = capacity;
    const uint8_t command[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TokenChannel link(platform, device, nullptr);
    switch (mode % 6) {
        case 0:
        case 1: {
            const TransportResult result =
                mode % 6 == 0
                    ? link.Exchange(command, sizeof(command), response.data(), &length)
                    : link.LockedExchange(command, sizeof(command), response.data(), &length);
            if (result.Ok() && length > capacity) {
                __builtin_trap();  // more bytes reported than the buffer holds
            }
            break;
        }
        case 2: {
            // With no buffer the call only reports the data length; with one, every status
            // but "buffer too small" means the data was stored, so it fits.
            uint8_t* buffer = capacity == 0 ? nullptr : response.data();
            const uint16_t sw = SendApdu(link, command, sizeof(command), buffer, &length);
            if (buffer != nullptr && sw != SW_BUFFER_TOO_SMALL && sw != SW_EXCHANGE_FAILED &&
                length > capacity) {
                __builtin_trap();
            }
            break;
        }
        default: {
            const ApduCommand apdu{0x84, 0xD6, 0x00, 0x00, 4, 0, key};
            TransmitApdu(link, apdu, response.data(), &length, key, mode & 0x10 ? 16 : 8,
                         mode % 6 - 3);
            break;
        }
    }
    return 0;
}
