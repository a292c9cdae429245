// Own DES against FIPS/NIST vectors and against OpenSSL's DES as an independent reference.
#include "transport/des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace kov::transport {
namespace {

using Block = std::array<uint8_t, 8>;

// Builds the bytes most significant first, so a vector reads as written: 0x0123456789ABCDEF gives
// b[0] = 0x01 through b[7] = 0xEF, because the loop fills from b[7] and shifts the value down 8
// bits each step.
Block Hex8(uint64_t v) {
    Block b{};
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return b;
}

// One known answer: key, plaintext and ciphertext, each a 64-bit value turned into an 8-byte block
// by Hex8.
struct Vector {
    uint64_t key, plain, cipher;
};

// FIPS 81 / NIST SP 800-17 known-answer vectors, including the classic textbook example
// and parity-bit variants that must give the same result.
constexpr Vector kVectors[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},  // "Now is t"
    {0x0101010101010101, 0x95F8A5E5DD31D900, 0x8000000000000000},
    {0x0101010101010101, 0x0000000000000000, 0x8CA64DE9C1B123A7},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
    {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
    {0x0000000000000000, 0x0000000000000000, 0x8CA64DE9C1B123A7},  // parity ignored
    {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x7359B2163E4EDC58},
    {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0xED39D950FA74BCC4},
};

// Each vector is checked both ways with the same key, and a failure prints that vector's key in
// hex to identify it.
TEST(DesBlock, KnownAnswerVectorsEncryptAndDecrypt) {
    for (const auto& v : kVectors) {
        const Block key = Hex8(v.key), plain = Hex8(v.plain), cipher = Hex8(v.cipher);
        Block out{};
        DesEncryptBlock(plain.data(), key.data(), out.data());
        EXPECT_EQ(out, cipher) << std::hex << v.key;
        DesDecryptBlock(cipher.data(), key.data(), out.data());
        EXPECT_EQ(out, plain) << std::hex << v.key;
    }
}

// PadMethod2 appends 0x80 and then zeros up to the next multiple of 8, so a length that is already
// a multiple gains a whole block: 0 becomes 8 and 8 becomes 16.
TEST(DesPad, Method2AlwaysAddsAtLeastOneByte) {
    struct Case {
        uint32_t in, out;
    };
    for (const Case c : {Case{0, 8}, Case{5, 8}, Case{7, 8}, Case{8, 16}, Case{9, 16}}) {
        // Eight spare 0xAA bytes past the expected end let the last check catch a pad that
        // overruns.
        std::vector<uint8_t> buffer(c.out + 8, 0xAA);
        uint32_t length = c.in;
        PadMethod2(buffer.data(), &length);
        EXPECT_EQ(length, c.out);
        EXPECT_EQ(buffer[c.in], 0x80);
        for (uint32_t i = c.in + 1; i < c.out; ++i) {
            EXPECT_EQ(buffer[i], 0x00) << c.in << " at " << i;
        }
        EXPECT_EQ(buffer[c.out], 0xAA) << "wrote past the pad";
    }
}

// --- the OpenSSL reference ---------------------------------------------------------------

DES_key_schedule Schedule(const uint8_t* key) {
    // The schedule is set without parity or weak-key checks, so any random bytes from the fixture
    // serve as a key.
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_key_schedule s;
    DES_set_key_unchecked(&block, &s);
    return s;
}

// Always appends 0x80 and then zeros to a multiple of 8: 13 bytes become 16, and 8 bytes become
// 16.
std::vector<uint8_t> Pad(std::vector<uint8_t> data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0) {
        data.push_back(0);
    }
    return data;
}

// ECB with the pad only when the length is not a multiple of 8; two keys mean E K1 D K2 E K1.
std::vector<uint8_t> ReferenceEcb(std::vector<uint8_t> data, const uint8_t* key, bool triple) {
    // Unlike a MAC, ECB pads only a partial last block: 16 bytes stay 16, 13 become 16, and 0
    // stays 0.
    if (data.size() % 8 != 0) {
        data = Pad(std::move(data));
    }
    // Single DES reads only the first 8 key bytes, and k2 is then a copy of k1 that goes unused.
    DES_key_schedule k1 = Schedule(key), k2 = Schedule(triple ? key + 8 : key);
    std::vector<uint8_t> out(data.size());
    for (size_t i = 0; i < data.size(); i += 8) {
        auto* in = reinterpret_cast<const_DES_cblock*>(&data[i]);
        auto* o = reinterpret_cast<DES_cblock*>(&out[i]);
        if (triple) {
            DES_ecb3_encrypt(in, o, &k1, &k2, &k1, DES_ENCRYPT);
        } else {
            DES_ecb_encrypt(in, o, &k1, DES_ENCRYPT);
        }
    }
    return out;
}

// CBC-MAC (single DES) or retail MAC (two keys) over the padded data.
std::vector<uint8_t> ReferenceMac(const std::vector<uint8_t>& data, const uint8_t* key,
                                  const uint8_t* iv, bool triple) {
    // A MAC always pads, so even an 8-byte input is MACed as two blocks.
    const std::vector<uint8_t> padded = Pad(data);
    DES_key_schedule k1 = Schedule(key), k2 = Schedule(triple ? key + 8 : key);
    DES_cblock state;
    std::memcpy(state, iv, 8);
    // CBC chaining: each padded block is XORed into the running state, which is then encrypted in
    // place, starting from the IV.
    for (size_t i = 0; i < padded.size(); i += 8) {
        for (int j = 0; j < 8; ++j) {
            state[j] ^= padded[i + j];
        }
        // The retail MAC runs every block but the last through single DES under K1, and only the
        // final block through E K1 D K2 E K1.
        if (triple && i + 8 == padded.size()) {
            DES_ecb3_encrypt(&state, &state, &k1, &k2, &k1, DES_ENCRYPT);
        } else {
            DES_ecb_encrypt(&state, &state, &k1, DES_ENCRYPT);
        }
    }
    // Only the first 4 bytes of the final state form the MAC.
    return {state, state + 4};
}

// The fixed seed gives every run the same keys and data, so a failing length can be reproduced.
class DesAgainstOpenSsl : public ::testing::Test {
  protected:
    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) {
            // Keeps only the low 8 bits of each generator output.
            b = static_cast<uint8_t>(rng_());
        }
        return v;
    }
    std::mt19937 rng_{20261212};
};

// Covers every length from 0 to 255 with fresh 16-byte keys for both variants; single DES uses
// only the first 8 bytes.
TEST_F(DesAgainstOpenSsl, EcbEncryptEveryLength) {
    for (uint32_t length = 0; length < 256; ++length) {
        const auto key = Random(16);
        const auto data = Random(length);
        for (const bool triple : {false, true}) {
            // Eight spare 0xEE bytes leave room for the pad, so a size mismatch is reported before
            // the contents are compared.
            std::vector<uint8_t> out(length + 8, 0xEE);
            const uint32_t produced =
                triple ? Des3EcbEncrypt(out.data(), data.data(), length, key.data())
                       : DesEcbEncrypt(out.data(), data.data(), length, key.data());
            const auto expected = ReferenceEcb(data, key.data(), triple);
            ASSERT_EQ(produced, expected.size()) << length << (triple ? " 3DES" : " DES");
            out.resize(produced);
            EXPECT_EQ(out, expected) << length << (triple ? " 3DES" : " DES");
        }
    }
}

// The same 16-byte key and IV feed both MACs; the single-DES reference uses only its first 8 key
// bytes.
TEST_F(DesAgainstOpenSsl, MacsEveryLength) {
    for (uint32_t length = 0; length < 256; ++length) {
        const auto key = Random(16);
        const auto iv = Random(8);
        const auto data = Random(length);
        uint8_t single[4], retail[4];
        ASSERT_TRUE(DesMac(key.data(), iv.data(), data.data(), single, length));
        ASSERT_TRUE(Des3Mac(key.data(), iv.data(), data.data(), retail, length));
        EXPECT_EQ(std::vector<uint8_t>(single, single + 4),
                  ReferenceMac(data, key.data(), iv.data(), false))
            << length;
        EXPECT_EQ(std::vector<uint8_t>(retail, retail + 4),
                  ReferenceMac(data, key.data(), iv.data(), true))
            << length;
    }
}

// Input and output share one buffer: 13 bytes pad to 16, so the buffer is grown to 16 first to
// hold the pad.
TEST_F(DesAgainstOpenSsl, EcbEncryptsInPlace) {
    const auto key = Random(8);
    const auto data = Random(13);
    std::vector<uint8_t> buffer = data;
    buffer.resize(16);
    ASSERT_EQ(DesEcbEncrypt(buffer.data(), buffer.data(), 13, key.data()), 16u);
    EXPECT_EQ(buffer, ReferenceEcb(data, key.data(), false));
}

// E K D K E K with equal halves reduces to E K, because the decryption undoes the first
// encryption; 40 bytes is a multiple of 8, so nothing is padded.
TEST_F(DesAgainstOpenSsl, TripleDesWithEqualHalvesIsSingleDes) {
    const auto half = Random(8);
    std::vector<uint8_t> key = half;
    key.insert(key.end(), half.begin(), half.end());
    const auto data = Random(40);
    std::vector<uint8_t> single(40), triple(40);
    DesEcbEncrypt(single.data(), data.data(), 40, half.data());
    Des3EcbEncrypt(triple.data(), data.data(), 40, key.data());
    EXPECT_EQ(single, triple);
    EXPECT_EQ(single, ReferenceEcb(data, half.data(), false));
}

// Single DES may produce up to 2048 output bytes and 3DES up to 256; a call over its limit returns
// 0 and writes nothing.
TEST_F(DesAgainstOpenSsl, InputsBeyondTheLimitsAreRefusedUntouched) {
    const auto key = Random(16);
    const auto iv = Random(8);
    std::vector<uint8_t> data = Random(2048 + 8);
    std::vector<uint8_t> out(2048 + 16, 0xEE);
    // 2048 bytes encrypt without a pad; 2047 pad to exactly 2048; 2049 would need 2056.
    EXPECT_EQ(DesEcbEncrypt(out.data(), data.data(), 2048, key.data()), 2048u);
    // 2047 is one short of a block boundary, so its pad completes exactly 2048 bytes.
    EXPECT_EQ(DesEcbEncrypt(out.data(), data.data(), 2047, key.data()), 2048u);
    // Refilled so that the final check sees only the calls that must be refused.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(DesEcbEncrypt(out.data(), data.data(), 2049, key.data()), 0u);
    EXPECT_EQ(Des3EcbEncrypt(out.data(), data.data(), 257, key.data()), 0u);
    EXPECT_EQ(Des3EcbEncrypt(out.data(), data.data(), 256, key.data()), 256u);
    std::fill(out.begin(), out.end(), 0xEE);
    // 250 bytes pad to 256, which is the 3DES limit itself.
    EXPECT_EQ(Des3EcbEncrypt(out.data(), data.data(), 250, key.data()), 256u);
    std::fill(out.begin(), out.end(), 0xEE);
    // 259 bytes would pad to 264, over the 256-byte 3DES limit.
    EXPECT_EQ(Des3EcbEncrypt(out.data(), data.data(), 251 + 8, key.data()), 0u);
    uint8_t mac[4] = {1, 2, 3, 4};
    // A MAC always pads: 256 input bytes would need 264.
    EXPECT_FALSE(DesMac(key.data(), iv.data(), data.data(), mac, 256));
    EXPECT_FALSE(Des3Mac(key.data(), iv.data(), data.data(), mac, 256));
    // A refused MAC leaves the caller's MAC buffer exactly as it was.
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
}

}  // namespace
}  // namespace kov::transport
