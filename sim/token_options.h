// How one simulated token is configured: identity, COS behaviour and injected faults.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kov::sim {

inline constexpr const char* kDefaultProduct = "token_zaridezu";
inline constexpr uint32_t kBusTypeUsb = 7;

struct TokenOptions {
    uint8_t cosVersion = 0x13;        // byte 7 of the reset answer
    std::array<uint8_t, 8> serial{};  // answer of 80 EA
    bool oldCos = false;              // 6D00 to the customer-number commands
    uint32_t chainAbove = 0;          // responses with more data bytes go through 61 XX; 0 never
    // The time the token takes to process what it is sent, once per exchange: the answer
    // to each data-out request (a command through the tunnel, a sector to write) is held
    // back this long; reading the answer back and bus queries are immediate.
    uint32_t latencyMs = 0;
    uint32_t failNext = 0;                  // the next N pass-through requests fail
    double failRate = 0.0;                  // each request fails with this probability...
    uint64_t seed = 0;                      // ...drawn from a generator seeded with this
    uint32_t unplugAfter = 0;               // the token leaves the bus after N exchanges; 0 never
    uint32_t resetLength = 17;              // length of the reset answer (17 is what a token sends)
    std::string product = kDefaultProduct;  // product part of the hardware identifier
    uint32_t busType = kBusTypeUsb;         // storage bus type reported for the device
};

// The serial the bus gives its n-th token when none is asked for: distinct per id and
// stable across runs ("KVS" then the id, big-endian).
std::array<uint8_t, 8> DefaultSerial(uint32_t id);

}  // namespace kov::sim
