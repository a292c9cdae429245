#include "transport/des.h"

#include <array>
#include <cstring>

namespace kov::transport {
namespace {

// The FIPS 46-3 tables, bit positions numbered from 1 at the most significant bit.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// clang-format off
constexpr uint8_t kS[8][64] = {
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
};
// clang-format on

// The round function works on two rotations of the right half: X = R rotated right by 3
// carries the expansion groups 0, 2, 4, 6 in its bytes 3..0 and Y = R rotated left by 1
// the groups 1, 3, 5, 7. Each subkey is stored in the same two-word layout, so a round
// is two XORs and eight lookups in the combined S-box + P tables.
struct Tables {
    std::array<std::array<uint32_t, 64>, 8> sp{};    // S-box j then P, per 6-bit input
    std::array<std::array<uint64_t, 256>, 8> ip{};   // contribution of input byte i to IP
    std::array<std::array<uint64_t, 256>, 8> fp{};   // ... to the final permutation
    std::array<std::array<uint64_t, 256>, 8> pc1{};  // ... to PC-1 (56 bits, C then D)
    // PC-2 per 7-bit piece k of C‖D (k = 0..3 from C, 4..7 from D): the subkey bits it
    // yields, the X-layout word in the high half and the Y-layout word in the low half.
    std::array<std::array<uint64_t, 128>, 8> pc2{};
};

// Where expansion group `group` (0..7) sits in the X/Y subkey words: the word (high
// half for even groups) and the shift of its 6 bits.
constexpr int GroupShift(int group) {
    return (group % 2 == 0 ? 32 : 0) + 24 - 8 * (group / 2);
}

// A table of byte contributions for a permutation from a 64-bit input to `outBits` bits:
// table[i][v] has the output bits that the set bits of input byte i (value v) select.
constexpr void FillByteTable(std::array<std::array<uint64_t, 256>, 8>& table, const uint8_t* perm,
                             int outBits) {
    for (int i = 0; i < 8; ++i) {
        for (int v = 0; v < 256; ++v) {
            uint64_t out = 0;
            for (int q = 0; q < outBits; ++q) {
                const int source = perm[q] - 1;  // 0-based input bit from the MSB
                if (source / 8 == i && ((v >> (7 - source % 8)) & 1) != 0) {
                    out |= uint64_t{1} << (outBits - 1 - q);
                }
            }
            table[i][v] = out;
        }
    }
}

constexpr Tables MakeTables() {
    Tables t;
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int column = (v >> 1) & 0xF;
            // S-box output in f's bit positions 4*box+1 .. 4*box+4, then P.
            const uint32_t s = static_cast<uint32_t>(kS[box][row * 16 + column]) << (28 - 4 * box);
            uint32_t permuted = 0;
            for (int q = 0; q < 32; ++q) {
                if ((s >> (32 - kP[q])) & 1) {
                    permuted |= uint32_t{1} << (31 - q);
                }
            }
            t.sp[box][v] = permuted;
        }
    }
    FillByteTable(t.ip, kIp, 64);
    FillByteTable(t.fp, kFp, 64);
    FillByteTable(t.pc1, kPc1, 56);
    for (int piece = 0; piece < 8; ++piece) {
        for (int v = 0; v < 128; ++v) {
            uint64_t out = 0;
            for (int q = 0; q < 48; ++q) {
                const int source = kPc2[q] - 1;  // 0-based bit of C‖D from the MSB
                if (source / 7 == piece && ((v >> (6 - source % 7)) & 1) != 0) {
                    out |= uint64_t{1} << (GroupShift(q / 6) + 5 - q % 6);
                }
            }
            t.pc2[piece][v] = out;
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

struct Schedule {
    uint32_t x[16];
    uint32_t y[16];
};

constexpr uint32_t Rotr(uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void Store64(uint64_t v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t Permute(const std::array<std::array<uint64_t, 256>, 8>& table, uint64_t v) {
    uint64_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out |= table[i][(v >> (56 - 8 * i)) & 0xFF];
    }
    return out;
}

void MakeSchedule(const uint8_t* key, Schedule& schedule) {
    const uint64_t cd = Permute(kTables.pc1, Load64(key));
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        const auto& pc2 = kTables.pc2;
        const uint64_t k = pc2[0][c >> 21] | pc2[1][(c >> 14) & 0x7F] | pc2[2][(c >> 7) & 0x7F] |
                           pc2[3][c & 0x7F] | pc2[4][d >> 21] | pc2[5][(d >> 14) & 0x7F] |
                           pc2[6][(d >> 7) & 0x7F] | pc2[7][d & 0x7F];
        schedule.x[round] = static_cast<uint32_t>(k >> 32);
        schedule.y[round] = static_cast<uint32_t>(k);
    }
}

inline uint32_t F(uint32_t r, uint32_t kx, uint32_t ky) {
    const auto& sp = kTables.sp;
    const uint32_t x = Rotr(r, 3) ^ kx;
    const uint32_t y = Rotr(r, 31) ^ ky;
    return sp[0][(x >> 24) & 0x3F] ^ sp[2][(x >> 16) & 0x3F] ^ sp[4][(x >> 8) & 0x3F] ^
           sp[6][x & 0x3F] ^ sp[1][(y >> 24) & 0x3F] ^ sp[3][(y >> 16) & 0x3F] ^
           sp[5][(y >> 8) & 0x3F] ^ sp[7][y & 0x3F];
}

// Sixteen rounds on the halves of an initially permuted block, ending with the swap, so
// that FP(l‖r) is the result and passes can be chained without FP/IP in between.
void Rounds(uint32_t& l, uint32_t& r, const Schedule& k, bool decrypt) {
    for (int i = 0; i < 16; i += 2) {
        const int a = decrypt ? 15 - i : i;
        const int b = decrypt ? 14 - i : i + 1;
        l ^= F(r, k.x[a], k.y[a]);
        r ^= F(l, k.x[b], k.y[b]);
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

enum class Pass { Encrypt, Decrypt };

// One block through one to three chained passes (single DES, or E K1 / D K2 / E K1).
void Crypt(const uint8_t in[8], uint8_t out[8], const Schedule* const* schedules,
           const Pass* passes, int count) {
    const uint64_t block = Permute(kTables.ip, Load64(in));
    uint32_t l = static_cast<uint32_t>(block >> 32);
    uint32_t r = static_cast<uint32_t>(block);
    for (int i = 0; i < count; ++i) {
        Rounds(l, r, *schedules[i], passes[i] == Pass::Decrypt);
    }
    Store64(Permute(kTables.fp, (uint64_t{l} << 32) | r), out);
}

struct SingleKey {
    explicit SingleKey(const uint8_t* key) { MakeSchedule(key, k); }
    void Encrypt(const uint8_t in[8], uint8_t out[8]) const {
        const Schedule* s[] = {&k};
        constexpr Pass p[] = {Pass::Encrypt};
        Crypt(in, out, s, p, 1);
    }
    Schedule k;
};

struct TwoKey {
    explicit TwoKey(const uint8_t* key) {
        MakeSchedule(key, k1);
        MakeSchedule(key + 8, k2);
    }
    void Encrypt(const uint8_t in[8], uint8_t out[8]) const {
        const Schedule* s[] = {&k1, &k2, &k1};
        constexpr Pass p[] = {Pass::Encrypt, Pass::Decrypt, Pass::Encrypt};
        Crypt(in, out, s, p, 3);
    }
    // Single DES under K1: the retail MAC's steps before the last block.
    void EncryptFirstKey(const uint8_t in[8], uint8_t out[8]) const {
        const Schedule* s[] = {&k1};
        constexpr Pass p[] = {Pass::Encrypt};
        Crypt(in, out, s, p, 1);
    }
    Schedule k1;
    Schedule k2;
};

// The padded length of PadMethod2 (always at least one byte more).
constexpr uint64_t PaddedLength(uint64_t length) {
    return (length / 8 + 1) * 8;
}

template <typename Cipher, uint32_t Limit>
uint32_t EcbEncrypt(uint8_t* output, const uint8_t* input, uint32_t length, const Cipher& cipher) {
    const uint64_t total = length % 8 == 0 ? length : PaddedLength(length);
    if (total > Limit) {
        return 0;
    }
    uint8_t work[Limit];
    if (length != 0) {
        std::memcpy(work, input, length);  // output may overlap input
    }
    uint32_t padded = length;
    if (length % 8 != 0) {
        PadMethod2(work, &padded);
    }
    for (uint32_t offset = 0; offset < padded; offset += 8) {
        cipher.Encrypt(work + offset, output + offset);
    }
    return padded;
}

// CBC over the padded data with iv; lastStep runs on the final block, step on the others.
template <typename Step, typename LastStep>
bool CbcMac(const uint8_t iv[8], const uint8_t* data, uint32_t length, uint8_t output[4],
            const Step& step, const LastStep& lastStep) {
    if (PaddedLength(length) > DES_MAC_MAX_INPUT) {
        return false;
    }
    uint8_t work[DES_MAC_MAX_INPUT];
    if (length != 0) {
        std::memcpy(work, data, length);
    }
    uint32_t padded = length;
    PadMethod2(work, &padded);
    uint8_t state[8];
    std::memcpy(state, iv, 8);
    for (uint32_t offset = 0; offset < padded; offset += 8) {
        for (int i = 0; i < 8; ++i) {
            state[i] ^= work[offset + i];
        }
        if (offset + 8 == padded) {
            lastStep(state);
        } else {
            step(state);
        }
    }
    std::memcpy(output, state, 4);
    return true;
}

}  // namespace

void PadMethod2(uint8_t* buffer, uint32_t* length) {
    const uint32_t start = *length;
    const auto end = static_cast<uint32_t>(PaddedLength(start));
    buffer[start] = 0x80;
    std::memset(buffer + start + 1, 0, end - start - 1);
    *length = end;
}

void DesEncryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t output[8]) {
    SingleKey(key).Encrypt(input, output);
}

void DesDecryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t output[8]) {
    Schedule k;
    MakeSchedule(key, k);
    const Schedule* s[] = {&k};
    constexpr Pass p[] = {Pass::Decrypt};
    Crypt(input, output, s, p, 1);
}

uint32_t DesEcbEncrypt(uint8_t* output, const uint8_t* input, uint32_t length,
                       const uint8_t key[8]) {
    return EcbEncrypt<SingleKey, DES_ECB_MAX_INPUT>(output, input, length, SingleKey(key));
}

uint32_t Des3EcbEncrypt(uint8_t* output, const uint8_t* input, uint32_t length,
                        const uint8_t key[16]) {
    return EcbEncrypt<TwoKey, DES_MAC_MAX_INPUT>(output, input, length, TwoKey(key));
}

bool DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t output[4],
            uint32_t length) {
    const SingleKey cipher(key);
    const auto step = [&](uint8_t* state) { cipher.Encrypt(state, state); };
    return CbcMac(iv, data, length, output, step, step);
}

bool Des3Mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t output[4],
             uint32_t length) {
    const TwoKey cipher(key);
    return CbcMac(
        iv, data, length, output, [&](uint8_t* state) { cipher.EncryptFirstKey(state, state); },
        [&](uint8_t* state) { cipher.Encrypt(state, state); });
}

}  // namespace kov::transport
