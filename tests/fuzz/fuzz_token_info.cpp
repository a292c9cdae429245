// Fuzzes the token information query: the engine's commands (ReadInformation) get every
// reply from the input, through a token channel over the fake platform (so a reply beyond
// the caller's capacity is "buffer too small" with the length needed, and a 61 XX reply
// starts a GET RESPONSE chain, as on a token). What was read is then formatted into the ten
// values, and the formatting also gets raw input bytes directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/fake_platform.h"
#include "token_info_reader.h"
#include "token_information.h"
#include "transport/token_channel.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_at = 0;

uint8_t Next() {
    return g_at < g_size ? g_data[g_at++] : 0;
}

// The reply to one read request from the input: status word, data length (up to 511), data
// bytes; sent as data followed by the status word, as the token answers.
kov::testing::ScriptedReply NextReply(const kov::testing::LoggedRequest& request) {
    if (request.direction != kov::platform::Direction::In) {
        return {};
    }
    const uint8_t sw1 = Next();
    const uint8_t sw2 = Next();
    const uint32_t length = ((Next() & 1u) << 8) | Next();
    std::vector<uint8_t> reply(length + 2);
    for (uint32_t i = 0; i < length; ++i) {
        reply[i] = Next();
    }
    reply[length] = sw1;
    reply[length + 1] = sw2;
    return {0, std::move(reply)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::batch;
    g_data = data;
    g_size = size;
    g_at = 0;
    const KovHandle device = reinterpret_cast<KovHandle>(static_cast<intptr_t>(3));

    // Raw contents first, straight from the input.
    InfoFileBuffer raw{};
    for (auto& b : raw) {
        b = Next();
    }
    const CustomerNumber rawCustomer{Next(), Next(), Next(), Next()};
    (void)FormatTokenInformation(raw, rawCustomer, Next(), Next());

    // Then the engine's query against the scripted replies.
    kov::testing::FakePlatform platform;
    platform.SetFallback(NextReply);
    kov::transport::TokenChannel channel(platform, device, nullptr);
    KovTokenInformation read{};
    read.size = sizeof(read);
    if (kov::operations::ReadInformation(channel, &read)) {
        InfoFileBuffer file{};
        std::copy_n(read.infoFile, std::min(sizeof(read.infoFile), file.size()), file.begin());
        CustomerNumber customer{};
        std::memcpy(customer.data(), read.customerNumber, customer.size());
        (void)FormatTokenInformation(file, customer, read.adminPinInfo, read.userPinInfo);
    }
    return 0;
}
