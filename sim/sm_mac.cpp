/*
 * Computes the simulator's four-byte MACs with OpenSSL single DES. The data is padded to whole
 * 8-byte blocks and chained CBC-style from the caller's IV, and the MAC is the first half of the
 * last chaining state. RetailMac differs only on the last block: it then decrypts under the second
 * key half and encrypts again under the first.
 */
#include "sim/sm_mac.h"

#include <openssl/des.h>

#include <cstring>
#include <vector>

namespace kov::sim {

namespace {

// Prepares the DES key schedule once, so each block costs one ECB call; the unchecked setter does
// not test the key's parity bits.
class DesKey {
  public:
    explicit DesKey(const uint8_t* key) {
        DES_cblock block;
        std::memcpy(block, key, 8);
        DES_set_key_unchecked(&block, &schedule_);
    }
    void Apply(uint8_t block[8], bool encrypt) const {
        DES_cblock in;
        DES_cblock out;
        std::memcpy(in, block, 8);
        DES_ecb_encrypt(&in, &out, const_cast<DES_key_schedule*>(&schedule_),
                        encrypt ? DES_ENCRYPT : DES_DECRYPT);
        std::memcpy(block, out, 8);
    }

  private:
    DES_key_schedule schedule_{};
};

// Always adds at least one byte: 5 data bytes become 8 (0x80 and two zeros), 8 bytes become 16,
// and empty data becomes one block of 0x80 and seven zeros.
std::vector<uint8_t> Pad(std::span<const uint8_t> data) {
    std::vector<uint8_t> padded(data.begin(), data.end());
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) {
        padded.push_back(0x00);
    }
    return padded;
}

}  // namespace

Mac SingleDesMac(std::span<const uint8_t, 8> key, std::span<const uint8_t, 8> iv,
                 std::span<const uint8_t> data) {
    const DesKey k(key.data());
    const std::vector<uint8_t> padded = Pad(data);
    uint8_t state[8];
    std::memcpy(state, iv.data(), 8);
    for (size_t off = 0; off < padded.size(); off += 8) {
        for (int i = 0; i < 8; ++i) {
            state[i] ^= padded[off + i];
        }
        k.Apply(state, true);
    }
    return {state[0], state[1], state[2], state[3]};
}

Mac RetailMac(std::span<const uint8_t, 16> key, std::span<const uint8_t, 8> iv,
              std::span<const uint8_t> data) {
    const DesKey k1(key.data());
    const DesKey k2(key.data() + 8);
    const std::vector<uint8_t> padded = Pad(data);
    uint8_t state[8];
    std::memcpy(state, iv.data(), 8);
    for (size_t off = 0; off < padded.size(); off += 8) {
        for (int i = 0; i < 8; ++i) {
            state[i] ^= padded[off + i];
        }
        k1.Apply(state, true);
        // True only for the last block, so a single-block input takes the extra steps in the first
        // iteration.
        if (off + 8 == padded.size()) {
            k2.Apply(state, false);
            k1.Apply(state, true);
        }
    }
    return {state[0], state[1], state[2], state[3]};
}

}  // namespace kov::sim
