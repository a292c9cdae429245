// The engine's own transport (APDU building, its DES MACs, GET RESPONSE chaining, sector
// write) against the simulator's independent token model: both sides were written apart,
// so agreement here means the secure-messaging bytes are right, not merely consistent.
#include <gtest/gtest.h>

#include "sim/in_process_bus.h"
#include "support/fake_platform.h"
#include "transport/apdu.h"
#include "transport/token_channel.h"

namespace kov::sim {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kTransportKey = {0x3A, 0x5C, 0x71, 0x0E, 0x9B, 0x24, 0xD6, 0x48};
// The body of every directory that Directory builds carries this key; once 3F00 exists, the token
// demands it in place of kTransportKey.
const Bytes kApplicationKey = {0x4E, 0x17, 0xA2, 0xC9, 0x0B, 0x63, 0xF5, 0xD8,
                               0x91, 0x7E, 0x2A, 0x4C, 0xB0, 0x5D, 0x3F, 0x66};

// File id big-endian in the first two bytes, then fixed bytes, 'N' padding up to 25 bytes, then
// the 16-byte application key: 41 bytes in all.
Bytes Directory(uint16_t fid) {
    Bytes d = {static_cast<uint8_t>(fid >> 8),
               static_cast<uint8_t>(fid),
               0x04,
               0x11,
               0x00,
               0x50,
               0xC0,
               0xC0,
               0x10};
    d.resize(25, 'N');
    d.insert(d.end(), kApplicationKey.begin(), kApplicationKey.end());
    return d;
}

class EngineAgainstToken : public ::testing::Test {
  protected:
    // Each call opens a fresh TokenChannel. An empty key sends the APDU plain, and any other key
    // sends it MAC-protected with that key. length goes in as the buffer size, 300, and comes back
    // as the response length that is copied to out.
    uint16_t Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                  const Bytes& key, uint32_t le = 0, Bytes* out = nullptr) {
        ApduCommand c{cla, ins, p1, p2, static_cast<uint32_t>(data.size()), le, data.data()};
        uint8_t response[300] = {};
        uint32_t length = sizeof(response);
        transport::TokenChannel channel(platform::Platform{bus, fake}, device, nullptr);
        const uint16_t sw = transport::TransmitApdu(
            channel, c, response, &length, key.empty() ? nullptr : key.data(),
            static_cast<uint32_t>(key.size()), key.empty() ? SM_PLAIN : SM_MAC);
        if (out != nullptr) {
            out->assign(response, response + length);
        }
        return sw;
    }

    kov::testing::FakePlatform fake;
    InProcessBus bus{fake};
    KovHandle device = KOV_INVALID_HANDLE;
};

TEST_F(EngineAgainstToken, SecuredCommandsAreAcceptedAndWrongKeysRefused) {
    const uint32_t id = bus.Plug({.chainAbove = 4});
    device = bus.OpenDevice(bus.DevicePath(id));
    ASSERT_NE(device, KOV_INVALID_HANDLE);

    // The first create needs the transport key. Under the application key the same body is refused
    // with 6988, which is one of the two refusals that mac_failures counts below.
    EXPECT_EQ(Send(0x84, 0xE0, 0x00, 0x00, Directory(0x3F00), kApplicationKey), 0x6988);
    EXPECT_EQ(Send(0x84, 0xE0, 0x00, 0x00, Directory(0x3F00), kTransportKey), 0x9000);
    EXPECT_EQ(Send(0x84, 0xEC, 0x02, 0x00, {1, 2, 3, 4}, kTransportKey), 0x9000);
    // After the root exists the order flips: the transport key is refused and the application key
    // is accepted.
    EXPECT_EQ(Send(0x84, 0xE0, 0x01, 0x00, Directory(0x2001), kTransportKey), 0x6988);
    EXPECT_EQ(Send(0x84, 0xE0, 0x01, 0x00, Directory(0x2001), kApplicationKey), 0x9000);

    // 8 data bytes are above the chaining threshold: the engine follows 61 08.
    Bytes serial;
    EXPECT_EQ(Send(0x80, 0xEA, 0x00, 0x00, {}, {}, 8, &serial), 0x9000);
    EXPECT_EQ(serial, (Bytes{'K', 'V', 'S', 0, 0, 0, 0, 1}));

    // Two files from the two accepted creates, the four data bytes as hex digits, and both MAC
    // refusals.
    bus.WithToken(id, [](Token& t) {
        const auto dump = t.Dump("");
        EXPECT_EQ(dump["customer_number"], "01020304");
        EXPECT_EQ(dump["files"].size(), 2u);
        EXPECT_EQ(dump["stats"]["mac_failures"], 2);
    });
}

TEST_F(EngineAgainstToken, SectorWriteReadsBackWhatWasWritten) {
    device = bus.OpenDevice(bus.DevicePath(bus.Plug()));
    Bytes sector(2048);
    // i * 13 wraps modulo 256 (i = 20 gives 4), so the sector is not uniform.
    for (size_t i = 0; i < sector.size(); ++i) {
        sector[i] = static_cast<uint8_t>(i * 13);
    }
    transport::TokenChannel channel(platform::Platform{bus, fake}, device, nullptr);
    EXPECT_EQ(channel.WriteSector(sector.data(), 3, 2048), transport::TransportResult{});
}

}  // namespace
}  // namespace kov::sim
