// Test-side reference for the secure-messaging MACs, computed through OpenSSL's EVP
// triple-DES ciphers (single DES as 3DES with K1 = K2 = K3), a different code path from
// the simulator's own DES, so that a shared mistake cannot hide.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kov::sim::testing {

inline std::array<uint8_t, 8> EncryptBlock(const EVP_CIPHER* cipher,
                                           const std::vector<uint8_t>& key, const uint8_t* block) {
    std::array<uint8_t, 8> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block, 8);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// key: 8 bytes (single-DES CBC-MAC) or 16 bytes (retail MAC).
inline std::array<uint8_t, 4> ReferenceMac(const std::vector<uint8_t>& key,
                                           const std::array<uint8_t, 8>& iv,
                                           std::vector<uint8_t> data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0) {
        data.push_back(0);
    }
    const std::vector<uint8_t> k1(key.begin(), key.begin() + 8);
    const std::vector<uint8_t> single = [&] {
        std::vector<uint8_t> k = k1;
        k.insert(k.end(), k1.begin(), k1.end());
        k.insert(k.end(), k1.begin(), k1.end());
        return k;
    }();
    std::array<uint8_t, 8> state = iv;
    for (size_t off = 0; off < data.size(); off += 8) {
        uint8_t block[8];
        for (int i = 0; i < 8; ++i) {
            block[i] = state[i] ^ data[off + i];
        }
        const bool last = off + 8 == data.size();
        state = (last && key.size() == 16) ? EncryptBlock(EVP_des_ede_ecb(), key, block)
                                           : EncryptBlock(EVP_des_ede3_ecb(), single, block);
    }
    return {state[0], state[1], state[2], state[3]};
}

inline const std::vector<uint8_t> kTransportKey = {0x3A, 0x5C, 0x71, 0x0E, 0x9B, 0x24, 0xD6, 0x48};
inline const std::vector<uint8_t> kApplicationKey = {
    0x4E, 0x17, 0xA2, 0xC9, 0x0B, 0x63, 0xF5, 0xD8, 0x91, 0x7E, 0x2A, 0x4C, 0xB0, 0x5D, 0x3F, 0x66};

}  // namespace kov::sim::testing
