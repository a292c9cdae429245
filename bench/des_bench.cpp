// The engine's own DES against OpenSSL's legacy DES_* on the same data. Each pair runs in
// one process so that the ratio compares like with like.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <cstring>

#include "transport/des.h"

namespace {

using namespace kov::transport;

constexpr uint8_t kKey16[16] = {0x3A, 0x5C, 0x71, 0x0E, 0x9B, 0x24, 0xD6, 0x48,
                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr uint8_t kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

template <size_t N>
std::array<uint8_t, N> Pattern() {
    std::array<uint8_t, N> data{};
    for (size_t i = 0; i < N; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

// OpenSSL declares its "const" block type without const: the casts only adapt the type.
const_DES_cblock* Block(const uint8_t* p) {
    return reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(p));
}

// OpenSSL's schedules for K1 and K2, made per call as the engine makes its own per call.
struct OsslKeys {
    explicit OsslKeys(const uint8_t* key, bool two) {
        DES_set_key_unchecked(Block(key), &k1);
        if (two) {
            DES_set_key_unchecked(Block(key + 8), &k2);
        }
    }
    DES_key_schedule k1{};
    DES_key_schedule k2{};
};

void OsslEncrypt(const uint8_t* in, uint8_t* out, DES_key_schedule& k) {
    DES_ecb_encrypt(Block(in), reinterpret_cast<DES_cblock*>(out), &k, DES_ENCRYPT);
}

// The two MACs of secure messaging built from OpenSSL's block calls, padding included,
// the same work DesMac / Des3Mac do.
void OsslMac(const uint8_t* key, const uint8_t* data, uint32_t length, uint8_t out[4],
             bool retail) {
    OsslKeys keys(key, retail);
    uint8_t work[DES_MAC_MAX_INPUT];
    std::memcpy(work, data, length);
    uint32_t padded = length;
    PadMethod2(work, &padded);
    uint8_t state[8];
    std::memcpy(state, kIv, 8);
    for (uint32_t offset = 0; offset < padded; offset += 8) {
        for (int i = 0; i < 8; ++i) {
            state[i] ^= work[offset + i];
        }
        if (retail && offset + 8 == padded) {
            DES_ecb3_encrypt(Block(state), reinterpret_cast<DES_cblock*>(state), &keys.k1, &keys.k2,
                             &keys.k1, DES_ENCRYPT);
        } else {
            OsslEncrypt(state, state, keys.k1);
        }
    }
    std::memcpy(out, state, 4);
}

void SetBytes(benchmark::State& state, size_t perCall) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perCall));
}

void BM_DesEncryptBlock_Own(benchmark::State& state) {
    auto block = Pattern<8>();
    for (auto _ : state) {
        DesEncryptBlock(block.data(), kKey16, block.data());
        benchmark::DoNotOptimize(block);
    }
    SetBytes(state, 8);
}
void BM_DesEncryptBlock_OpenSSL(benchmark::State& state) {
    auto block = Pattern<8>();
    for (auto _ : state) {
        OsslKeys keys(kKey16, false);
        OsslEncrypt(block.data(), block.data(), keys.k1);
        benchmark::DoNotOptimize(block);
    }
    SetBytes(state, 8);
}

void BM_DesEcbEncrypt_Own(benchmark::State& state) {
    auto data = Pattern<DES_ECB_MAX_INPUT>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DesEcbEncrypt(data.data(), data.data(), data.size(), kKey16));
    }
    SetBytes(state, data.size());
}
void BM_DesEcbEncrypt_OpenSSL(benchmark::State& state) {
    auto data = Pattern<DES_ECB_MAX_INPUT>();
    for (auto _ : state) {
        OsslKeys keys(kKey16, false);
        for (size_t offset = 0; offset < data.size(); offset += 8) {
            OsslEncrypt(data.data() + offset, data.data() + offset, keys.k1);
        }
        benchmark::DoNotOptimize(data);
    }
    SetBytes(state, data.size());
}

// The MAC inputs leave room for the pad byte, the most a secured command carries.
constexpr uint32_t kMacLength = DES_MAC_MAX_INPUT - 8;

// Both sides must compute the same thing for the ratio to mean anything.
bool MacsAgree(bool retail) {
    const auto data = Pattern<kMacLength>();
    uint8_t own[4];
    uint8_t ossl[4];
    (retail ? Des3Mac : DesMac)(kKey16, kIv, data.data(), own, kMacLength);
    OsslMac(kKey16, data.data(), kMacLength, ossl, retail);
    return std::memcmp(own, ossl, 4) == 0;
}

void BM_DesMac_Own(benchmark::State& state) {
    const auto data = Pattern<kMacLength>();
    uint8_t mac[4];
    if (!MacsAgree(false)) {
        state.SkipWithError("DesMac differs from the OpenSSL CBC-MAC");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(DesMac(kKey16, kIv, data.data(), mac, kMacLength));
    }
    SetBytes(state, kMacLength);
}
void BM_DesMac_OpenSSL(benchmark::State& state) {
    const auto data = Pattern<kMacLength>();
    uint8_t mac[4];
    for (auto _ : state) {
        OsslMac(kKey16, data.data(), kMacLength, mac, false);
        benchmark::DoNotOptimize(mac);
    }
    SetBytes(state, kMacLength);
}

void BM_Des3Mac_Own(benchmark::State& state) {
    const auto data = Pattern<kMacLength>();
    uint8_t mac[4];
    if (!MacsAgree(true)) {
        state.SkipWithError("Des3Mac differs from the OpenSSL retail MAC");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Des3Mac(kKey16, kIv, data.data(), mac, kMacLength));
    }
    SetBytes(state, kMacLength);
}
void BM_Des3Mac_OpenSSL(benchmark::State& state) {
    const auto data = Pattern<kMacLength>();
    uint8_t mac[4];
    for (auto _ : state) {
        OsslMac(kKey16, data.data(), kMacLength, mac, true);
        benchmark::DoNotOptimize(mac);
    }
    SetBytes(state, kMacLength);
}

BENCHMARK(BM_DesEncryptBlock_Own);
BENCHMARK(BM_DesEncryptBlock_OpenSSL);
BENCHMARK(BM_DesEcbEncrypt_Own);
BENCHMARK(BM_DesEcbEncrypt_OpenSSL);
BENCHMARK(BM_DesMac_Own);
BENCHMARK(BM_DesMac_OpenSSL);
BENCHMARK(BM_Des3Mac_Own);
BENCHMARK(BM_Des3Mac_OpenSSL);

}  // namespace
