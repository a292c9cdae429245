// APDU encoding, secure messaging and the status-word splitter; the MACs and cryptograms
// are checked against OpenSSL's DES, the exchanges run over the fake platform.
#include "transport/apdu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "support/fake_platform.h"
#include "transport/token_channel.h"

namespace kov::transport {
namespace {

using kov::testing::FakePlatform;
using kov::testing::LoggedRequest;
using kov::testing::ScriptedReply;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// An opaque device handle made from an integer; each FakeLink hands it to its TokenChannel, and
// the tests never use it as a pointer.
const KovHandle kDevice = reinterpret_cast<KovHandle>(intptr_t{7});
// With keyLength 8, both reference helpers take K2 from the same 8 bytes as K1, so E K1 D K1 E K1
// collapses to single DES under this key.
const Bytes kKey8 = {0x3A, 0x5C, 0x71, 0x0E, 0x9B, 0x24, 0xD6, 0x48};
// Two halves: bytes 0–7 are K1 and bytes 8–15 are K2 for the reference triple-DES steps.
const Bytes kKey16 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// BuildApdu gets this as the MAC's starting block, and the secured-transmit tests make the fake
// answer GET CHALLENGE with it, so one ReferenceMac call fits both paths.
const Bytes kChallenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Counts up from start and wraps at 256 because the elements are uint8_t; Sequence(4) is 00 01 02
// 03, and Sequence(300) runs to FF, then starts again at 00.
Bytes Sequence(size_t n, uint8_t start = 0) {
    Bytes v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// P1/P2 are fixed at 04 00, so every expected encoding below has those as its third and fourth
// bytes; Lc always follows the data size.
ApduCommand Command(uint32_t cla, uint32_t ins, const Bytes& data, uint32_t le = 0) {
    ApduCommand c{};
    c.CLA = cla;
    c.INS = ins;
    c.P1 = 0x04;
    c.P2 = 0x00;
    c.Lc = static_cast<uint32_t>(data.size());
    c.Le = le;
    // An empty body gives a null data pointer, the form a command with no data takes; Lc is 0
    // then, so BuildApdu has nothing to read.
    c.data = data.empty() ? nullptr : data.data();
    return c;
}

// --- OpenSSL reference --------------------------------------------------------------------

DES_key_schedule Schedule(const uint8_t* key) {
    // Loads one 8-byte half; the unchecked setter ignores DES parity bits, so the test keys need
    // no parity adjustment.
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_key_schedule s;
    DES_set_key_unchecked(&block, &s);
    return s;
}

// Appends 0x80 and then zeros up to a multiple of 8, and always adds at least one byte: 9 bytes
// become 16, and 8 bytes also become 16.
Bytes Pad(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0) {
        data.push_back(0);
    }
    return data;
}

// The secure-messaging MAC: CBC under K1 from the challenge, the last block under
// E K1 D K2 E K1 when the key has two halves.
Bytes ReferenceMac(const Bytes& covered, const Bytes& key, const Bytes& iv) {
    // The padding is unconditional, so a header of 5 bytes plus 4 data bytes is MACed as two
    // blocks.
    const Bytes padded = Pad(covered);
    DES_key_schedule k1 = Schedule(key.data());
    // An 8-byte key reads K2 from offset 0, making K2 equal to K1.
    DES_key_schedule k2 = Schedule(key.data() + (key.size() == 16 ? 8 : 0));
    DES_cblock state;
    std::memcpy(state, iv.data(), 8);
    for (size_t i = 0; i < padded.size(); i += 8) {
        for (int j = 0; j < 8; ++j) {
            state[j] ^= padded[i + j];
        }
        // Only the final block gets the three-step cipher; every earlier block is chained under K1
        // alone.
        if (key.size() == 16 && i + 8 == padded.size()) {
            DES_ecb3_encrypt(&state, &state, &k1, &k2, &k1, DES_ENCRYPT);
        } else {
            DES_ecb_encrypt(&state, &state, &k1, DES_ENCRYPT);
        }
    }
    // The MAC is the first 4 bytes of the final chaining state.
    return {state, state + 4};
}

// Pads only when the input is not already block-aligned: a length byte plus 7 data bytes stays one
// 8-byte block, which the whole-block test relies on.
Bytes ReferenceEcb(Bytes data, const Bytes& key) {
    if (data.size() % 8 != 0) {
        data = Pad(std::move(data));
    }
    DES_key_schedule k1 = Schedule(key.data());
    DES_key_schedule k2 = Schedule(key.data() + (key.size() == 16 ? 8 : 0));
    for (size_t i = 0; i < data.size(); i += 8) {
        auto* block = reinterpret_cast<DES_cblock*>(&data[i]);
        // Each block is enciphered on its own under K1, K2, K1, with no chaining between blocks.
        DES_ecb3_encrypt(block, block, &k1, &k2, &k1, DES_ENCRYPT);
    }
    return data;
}

// Builds into a buffer with guard bytes after the capacity; checks they stay untouched.
struct Built {
    // False when BuildApdu refused; bytes is then empty.
    bool built;
    Bytes bytes;
};

// Offers BuildApdu capacity bytes through length, over a buffer 16 bytes longer filled with 0xEE,
// so any write past the offered capacity shows in the guard check.
Built Build(const ApduCommand& command, uint32_t smMode, const Bytes& key = {},
            uint32_t keyLength = 0, uint32_t capacity = APDU_BUFFER_SIZE) {
    Bytes buffer(capacity + 16, 0xEE);
    uint32_t length = capacity;
    const bool built =
        BuildApdu(command, buffer.data(), &length, key.empty() ? nullptr : key.data(), keyLength,
                  kChallenge.data(), smMode);
    // The guard check runs on refused builds too, so a refusal must not leave partial bytes past
    // the capacity either.
    EXPECT_EQ(Bytes(buffer.begin() + capacity, buffer.end()), Bytes(16, 0xEE))
        << "wrote past the capacity";
    if (!built) {
        return {false, {}};
    }
    // On success BuildApdu rewrites length to the encoded size, which the buffer is then cut to.
    EXPECT_LE(length, capacity);
    buffer.resize(length);
    return {true, buffer};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// --- BuildApdu ----------------------------------------------------------------------------

TEST(BuildApdu, PlainEncodings) {
    // In "Le 256" the 256 has no one-byte form, so it is written as 00 01 00 even with no data;
    // long300's Lc of 300 becomes 00 01 2C.
    const Bytes fid = {0x3F, 0x00};
    const Bytes long300 = Sequence(300);
    struct Case {
        const char* what;
        ApduCommand command;
        Bytes expected;
    };
    const Case cases[] = {
        {"short Lc", Command(0x00, 0xA4, fid), {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}},
        {"short Lc and Le",
         Command(0x00, 0xA4, fid, 0x10),
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x10}},
        {"bare header", Command(0x00, 0xA4, {}), {0x00, 0xA4, 0x04, 0x00, 0x00}},
        {"Le only", Command(0x80, 0xEA, {}, 8), {0x80, 0xEA, 0x04, 0x00, 0x08}},
        {"Le 255", Command(0x80, 0xB0, {}, 255), {0x80, 0xB0, 0x04, 0x00, 0xFF}},
        {"Le 256", Command(0x80, 0xB0, {}, 256), {0x80, 0xB0, 0x04, 0x00, 0x00, 0x01, 0x00}},
        {"low bytes of the header",
         Command(0x1184, 0x2AEC, fid),
         {0x84, 0xEC, 0x04, 0x00, 0x02, 0x3F, 0x00}},
        {"long Lc", Command(0x00, 0xD6, long300),
         Concat({{0x00, 0xD6, 0x04, 0x00, 0x00, 0x01, 0x2C}, long300})},
        {"long Lc and long Le", Command(0x00, 0xD6, long300, 0x1234),
         Concat({{0x00, 0xD6, 0x04, 0x00, 0x00, 0x01, 0x2C}, long300, {0x00, 0x12, 0x34}})},
    };
    for (const Case& c : cases) {
        const Built built = Build(c.command, SM_PLAIN);
        // The low-bytes case shows that only the low byte of CLA and INS is sent: 0x1184 gives 84
        // and 0x2AEC gives EC.
        EXPECT_TRUE(built.built) << c.what;
        EXPECT_EQ(built.bytes, c.expected) << c.what;
        // A key changes nothing in plain mode.
        EXPECT_EQ(Build(c.command, SM_PLAIN, kKey8, 8).bytes, c.expected) << c.what;
    }
}

TEST(BuildApdu, MacModeAppendsTheMacOfHeaderLengthAndData) {
    // Lc goes out as 4 data bytes plus 4 MAC bytes = 08; Le 0x20 is dropped, so 5 + 4 + 4 = 13
    // bytes.
    const Bytes data = {0xC0, 0xFF, 0xEE, 0x01};
    for (const Bytes& key : {kKey8, kKey16}) {
        const Built built =
            Build(Command(0x84, 0xEC, data, 0x20), SM_MAC, key, static_cast<uint32_t>(key.size()));
        ASSERT_TRUE(built.built);
        const Bytes covered = Concat({{0x84, 0xEC, 0x04, 0x00, 0x08}, data});
        EXPECT_EQ(built.bytes, Concat({covered, ReferenceMac(covered, key, kChallenge)}))
            << key.size() << "-byte key; Le is not sent";
        EXPECT_EQ(built.bytes.size(), 13u);
    }
}

TEST(BuildApdu, EncMacModeEncryptsLengthAndData) {
    // The plaintext is the Lc byte 0x80 (128) followed by the data: 129 bytes pad to 136, the
    // length byte becomes 136 + 4 = 0x8C, and 5 + 136 + 4 = 145 bytes go out.
    const Bytes data = Sequence(128, 0x40);
    for (const Bytes& key : {kKey8, kKey16}) {
        const Built built =
            Build(Command(0x84, 0xD6, data), SM_ENC_MAC, key, static_cast<uint32_t>(key.size()));
        ASSERT_TRUE(built.built);
        ASSERT_EQ(built.bytes.size(), 145u);
        EXPECT_EQ(built.bytes[4], 0x8C);
        // The 0x80 in front is Lc itself, not padding; padding comes from ReferenceEcb.
        const Bytes cryptogram = ReferenceEcb(Concat({{0x80}, data}), key);
        ASSERT_EQ(cryptogram.size(), 136u);
        const Bytes covered = Concat({{0x84, 0xD6, 0x04, 0x00, 0x8C}, cryptogram});
        EXPECT_EQ(built.bytes, Concat({covered, ReferenceMac(covered, key, kChallenge)}));
    }
}

// Lc + 1 a multiple of 8: the cipher adds no pad but the length still counts a pad block,
// so 8 zero bytes follow the cryptogram and are covered by the MAC (kept as tokens expect).
TEST(BuildApdu, EncMacModeWithAWholeBlockKeepsTheZeroBlock) {
    const Bytes data = Sequence(7, 1);
    const Built built = Build(Command(0x84, 0xD6, data), SM_ENC_MAC, kKey8, 8);
    ASSERT_TRUE(built.built);
    const Bytes cryptogram = ReferenceEcb(Concat({{0x07}, data}), kKey8);
    ASSERT_EQ(cryptogram.size(), 8u);
    // The length byte 20 counts the 8-byte cryptogram, the 8-byte zero block and the 4-byte MAC.
    const Bytes covered = Concat({{0x84, 0xD6, 0x04, 0x00, 20}, cryptogram, Bytes(8, 0)});
    EXPECT_EQ(built.bytes, Concat({covered, ReferenceMac(covered, kKey8, kChallenge)}));
}

// Each row gives one input and whether BuildApdu accepts it; the rows also show that only the low
// byte of mode and key length is checked.
TEST(BuildApdu, RefusesModesKeysAndWhatDoesNotFit) {
    const Bytes four = Sequence(4);
    struct Case {
        const char* what;
        ApduCommand command;
        uint32_t mode;
        Bytes key;
        uint32_t keyLength;
        uint32_t capacity;
        bool builds;
    };
    const Bytes plainMax = Sequence(4095);  // 4 + 3 + 4095 = 4102
    const Bytes plainOver = Sequence(4096);
    // Mode 1 MACs header and data: 5 + 250 = 255 bytes pad to 256 and are accepted, while 5 + 251
    // = 256 pad to 264 and are refused; the accepted one sends 5 + 250 + 4 = 259 bytes.
    const Bytes mac250 = Sequence(250), mac251 = Sequence(251);
    // Mode 2: 1 + 246 = 247 pads to 248, giving length 252 and 257 bytes sent; 1 + 247 = 248 is
    // whole, so the zero block is added and 248 + 8 + 4 = 260 no longer fits the length byte.
    const Bytes enc246 = Sequence(246), enc247 = Sequence(247);
    // The small capacities are each one byte short: 9 against 10 for plain with Le, 12 against 13
    // for the MAC, 16 against 17 for one enciphered block.
    const Case cases[] = {
        {"mode 3", Command(0, 0xA4, four), 3, kKey8, 8, APDU_BUFFER_SIZE, false},
        {"mode 0x103 (low byte 3)", Command(0, 0xA4, four), 0x103, kKey8, 8, APDU_BUFFER_SIZE,
         false},
        {"mode 0x101 (low byte 1)", Command(0, 0xA4, four), 0x101, kKey8, 8, APDU_BUFFER_SIZE,
         true},
        {"mode 1 key length 0", Command(0, 0xA4, four), 1, kKey8, 0, APDU_BUFFER_SIZE, false},
        {"mode 1 key length 7", Command(0, 0xA4, four), 1, kKey8, 7, APDU_BUFFER_SIZE, false},
        {"mode 2 key length 24", Command(0, 0xA4, four), 2, kKey16, 24, APDU_BUFFER_SIZE, false},
        {"mode 1 key length 0x108 (low byte 8)", Command(0, 0xA4, four), 1, kKey8, 0x108,
         APDU_BUFFER_SIZE, true},
        {"mode 1 without key", Command(0, 0xA4, four), 1, {}, 8, APDU_BUFFER_SIZE, false},
        {"mode 0 bad key length", Command(0, 0xA4, four), 0, kKey8, 7, APDU_BUFFER_SIZE, true},
        {"data missing",
         ApduCommand{0, 0xA4, 0, 0, 4, 0, nullptr},
         0,
         {},
         0,
         APDU_BUFFER_SIZE,
         false},
        {"capacity below 5", Command(0, 0xA4, {}), 0, {}, 0, 4, false},
        {"plain fills the buffer", Command(0, 0xD6, plainMax), 0, {}, 0, APDU_BUFFER_SIZE, true},
        {"plain beyond the buffer", Command(0, 0xD6, plainOver), 0, {}, 0, APDU_BUFFER_SIZE, false},
        {"plain beyond a small capacity", Command(0, 0xA4, four, 0x10), 0, {}, 0, 9, false},
        {"mode 1 largest", Command(0x84, 0xD6, mac250), 1, kKey16, 16, APDU_BUFFER_SIZE, true},
        {"mode 1 MAC input over 256", Command(0x84, 0xD6, mac251), 1, kKey16, 16, APDU_BUFFER_SIZE,
         false},
        {"mode 1 beyond capacity", Command(0x84, 0xEC, four), 1, kKey8, 8, 12, false},
        {"mode 2 largest", Command(0x84, 0xD6, enc246), 2, kKey8, 8, APDU_BUFFER_SIZE, true},
        {"mode 2 length byte over 255", Command(0x84, 0xD6, enc247), 2, kKey16, 16,
         APDU_BUFFER_SIZE, false},
        {"mode 2 beyond capacity", Command(0x84, 0xD6, four), 2, kKey8, 8, 16, false},
    };
    for (const Case& c : cases) {
        const Built built = Build(c.command, c.mode, c.key, c.keyLength, c.capacity);
        EXPECT_EQ(built.built, c.builds) << c.what;
    }
    EXPECT_EQ(Build(Command(0, 0xD6, plainMax), SM_PLAIN).bytes.size(), APDU_BUFFER_SIZE);
    EXPECT_EQ(Build(Command(0x84, 0xD6, mac250), SM_MAC, kKey16, 16).bytes.size(), 259u);
    EXPECT_EQ(Build(Command(0x84, 0xD6, enc246), SM_ENC_MAC, kKey8, 8).bytes.size(), 257u);
}

// Secured commands never carry Le; with no data the Le byte must not become the length.
TEST(BuildApdu, SecuredCommandWithoutDataIgnoresLe) {
    // Without data the length byte counts only the 4-byte MAC, so it is 04 and not the Le of 0x10.
    const Built built = Build(Command(0x84, 0xEE, {}, 0x10), SM_MAC, kKey8, 8);
    ASSERT_TRUE(built.built);
    const Bytes covered = {0x84, 0xEE, 0x04, 0x00, 0x04};
    EXPECT_EQ(built.bytes, Concat({covered, ReferenceMac(covered, kKey8, kChallenge)}));
}

// --- SendApdu and TransmitApdu over the fake platform ---------------------------------------

// A channel without a lock to the fake's device: the commands go through its locked
// exchange, as the engine's do.
class FakeLink : public TokenChannel {
  public:
    // No lock is passed, so nothing else contends for the channel in these tests.
    explicit FakeLink(FakePlatform& platform) : TokenChannel(platform, kDevice, nullptr) {}
};

// In these tests each command uses a pair of queued replies: Ok() first, then Reply() with the
// token's answer.
ScriptedReply Ok() {
    return {};
}
ScriptedReply Reply(Bytes bytes) {
    // Status 0 carries the bytes; the tests set that first field to 5 instead to make an exchange
    // fail.
    return {0, std::move(bytes)};
}

class Apdu : public ::testing::Test {
  protected:
    FakePlatform fake_;
    FakeLink link_{fake_};
    // The replies do not depend on this header; it only has to be a well-formed five-byte command.
    const Bytes command_ = {0x00, 0xB0, 0x00, 0x00, 0x0A};
};

TEST_F(Apdu, SendApduSplitsDataAndStatusWord) {
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 0x62, 0x83};
    struct Case {
        const char* what;
        Bytes reply;
        bool withData;
        bool withLength;
        uint32_t capacity;
        uint16_t sw;
        uint32_t lengthOut;
        bool copied;
    };
    // The last two reply bytes are the status word; a too-small buffer reports the needed 8 in
    // length and copies nothing, while replies under two bytes or over the internal buffer fail
    // and leave length as it was.
    const Case cases[] = {
        {"status only", {0x90, 0x00}, true, true, 16, 0x9000, 0, true},
        {"fits exactly", ten, true, true, 8, 0x6283, 8, true},
        {"too small", ten, true, true, 7, SW_BUFFER_TOO_SMALL, 8, false},
        {"length only", ten, false, true, 0, 0x6283, 8, false},
        {"neither", ten, false, false, 0, 0x6283, 0, false},
        {"one byte", {0x90}, true, true, 16, SW_EXCHANGE_FAILED, 16, false},
        {"longer than the internal buffer", Bytes(APDU_BUFFER_SIZE + 1, 0x90), true, true, 8000,
         SW_EXCHANGE_FAILED, 8000, false},
    };
    for (const Case& c : cases) {
        // A fresh fake for each case, so queued replies never carry over between rows.
        FakePlatform fake;
        FakeLink link(fake);
        fake.QueueReplies({Ok(), Reply(c.reply)});
        // At least one byte, so data.data() is a real pointer at capacity 0; the 0xCC fill shows
        // whether anything was copied.
        Bytes data(std::max<uint32_t>(c.capacity, 1), 0xCC);
        uint32_t length = c.capacity;
        EXPECT_EQ(SendApdu(link, command_.data(), 5, c.withData ? data.data() : nullptr,
                           c.withLength ? &length : nullptr),
                  c.sw)
            << c.what;
        if (c.withLength) {
            EXPECT_EQ(length, c.lengthOut) << c.what;
        }
        if (c.copied) {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + c.lengthOut),
                      Bytes(c.reply.begin(), c.reply.end() - 2))
                << c.what;
        } else {
            EXPECT_EQ(data, Bytes(data.size(), 0xCC)) << c.what << ": nothing copied";
        }
    }
}

TEST_F(Apdu, SendApduReportsAFailedExchangeAsFfff) {
    for (int i = 0; i < 5; ++i) {
        // Five failing exchanges are queued, matching the five write attempts the transmit test
        // below counts before a failure is reported.
        fake_.QueueReply({5, {}});
    }
    uint32_t length = 8;
    Bytes data(8);
    EXPECT_EQ(SendApdu(link_, command_.data(), 5, data.data(), &length), SW_EXCHANGE_FAILED);
}

TEST_F(Apdu, SendApduTakesTheLargestReplyTheBufferHolds) {
    // The reply fills the internal buffer exactly: 4100 data bytes and the status word, one byte
    // less than the row that fails above.
    Bytes reply(APDU_BUFFER_SIZE, 0x42);
    reply[APDU_BUFFER_SIZE - 2] = 0x90;
    reply[APDU_BUFFER_SIZE - 1] = 0x00;
    fake_.QueueReplies({Ok(), Reply(reply)});
    Bytes data(4100);
    uint32_t length = 4100;
    EXPECT_EQ(SendApdu(link_, command_.data(), 5, data.data(), &length), SW_SUCCESS);
    EXPECT_EQ(length, 4100u);
    EXPECT_EQ(data, Bytes(4100, 0x42));
}

TEST_F(Apdu, PlainTransmitNeverFetchesAChallenge) {
    const Bytes data = {0x3F, 0x00};
    fake_.QueueReplies({Ok(), Reply({0xAA, 0x90, 0x00})});
    Bytes response(4);
    uint32_t length = 4;
    // A key is passed but plain mode uses none: the data-out log shows the command alone, with no
    // GET CHALLENGE ahead of it.
    EXPECT_EQ(TransmitApdu(link_, Command(0x00, 0xA4, data), response.data(), &length, kKey8.data(),
                           8, SM_PLAIN),
              0x9000);
    EXPECT_THAT(fake_.DataOut(), ElementsAre(Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(response[0], 0xAA);
}

TEST_F(Apdu, SecuredTransmitMacsOverTheFreshChallenge) {
    const Bytes data = {0x00, 0x00, 0x00, 0x2A};
    for (const Bytes& key : {kKey8, kKey16}) {
        FakePlatform fake;
        FakeLink link(fake);
        fake.QueueReplies(
            {Ok(), Reply(Concat({kChallenge, {0x90, 0x00}})), Ok(), Reply({0x90, 0x00})});
        EXPECT_EQ(TransmitApdu(link, Command(0x84, 0xEC, data), nullptr, nullptr, key.data(),
                               static_cast<uint32_t>(key.size()), SM_MAC),
                  0x9000);
        const std::vector<Bytes> sent = fake.DataOut();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
        const Bytes covered = Concat({{0x84, 0xEC, 0x04, 0x00, 0x08}, data});
        EXPECT_EQ(sent[1], Concat({covered, ReferenceMac(covered, key, kChallenge)})) << key.size();
    }
}

TEST_F(Apdu, TransmitReturnsZeroWhenTheChallengeOrTheBuildFails) {
    const Bytes data = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::vector<ScriptedReply> replies;
        uint32_t keyLength;
        uint32_t mode;
        // Returns 0, not a status word; rows differ in whether GET CHALLENGE went out before the
        // failure.
        size_t commandsSent;  // data-out requests, all of them GET CHALLENGE
    };
    std::vector<ScriptedReply> exchangeFails(5, ScriptedReply{5, {}});
    const Case cases[] = {
        {"challenge refused", {Ok(), Reply({0x6A, 0x82})}, 8, SM_MAC, 1},
        {"challenge too long", {Ok(), Reply(Concat({Sequence(9), {0x90, 0x00}}))}, 8, SM_MAC, 1},
        {"challenge exchange fails", exchangeFails, 8, SM_MAC, 5},  // five write attempts
        {"bad key length", {Ok(), Reply(Concat({kChallenge, {0x90, 0x00}}))}, 12, SM_MAC, 1},
        {"bad mode", {Ok(), Reply(Concat({kChallenge, {0x90, 0x00}}))}, 8, 3, 1},
        {"no key length: no challenge", {}, 0, SM_ENC_MAC, 0},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        FakeLink link(fake);
        fake.QueueReplies(c.replies);
        // Any request beyond the queue is answered with 9000, so a secured command that did go out
        // would succeed and would not give 0.
        fake.SetFallback([](const LoggedRequest&) { return Reply({0x90, 0x00}); });
        EXPECT_EQ(TransmitApdu(link, Command(0x84, 0xEC, data), nullptr, nullptr, kKey8.data(),
                               c.keyLength, c.mode),
                  0)
            << c.what;
        const std::vector<Bytes> sent = fake.DataOut();
        EXPECT_EQ(sent, std::vector<Bytes>(c.commandsSent, Bytes{0x00, 0x84, 0x00, 0x00, 0x08}))
            << c.what;
    }
}

// TransmitApdu offers BuildApdu only as much buffer as the longest encoding of the command
// needs: what goes out, and what is refused, must be exactly what a full buffer gives.
TEST(TransmitApduEncoding, SendsWhatAFullBufferBuildsForEveryModeAndLength) {
    std::vector<uint32_t> lengths;
    // Lengths span the short range, a middle band and the band around the buffer's end, where
    // plain encodings stop fitting.
    for (uint32_t lc = 0; lc <= 300; ++lc) {
        lengths.push_back(lc);
    }
    for (uint32_t lc = 2030; lc <= 2060; ++lc) {
        lengths.push_back(lc);
    }
    for (uint32_t lc = 4080; lc <= 4110; ++lc) {
        lengths.push_back(lc);
    }
    // 4200 bytes cover the largest Lc of 4110.
    const Bytes data(4200, 0x5A);
    for (const uint32_t smMode : {SM_PLAIN, SM_MAC, SM_ENC_MAC}) {
        for (const Bytes& key : {kKey8, kKey16}) {
            for (const uint32_t le : {0u, 8u, 300u}) {
                for (const uint32_t lc : lengths) {
                    const ApduCommand command{0x84, 0xD6, 0x01, 0x02, lc, le, data.data()};
                    uint8_t full[APDU_BUFFER_SIZE];
                    // The reference build gets the whole APDU_BUFFER_SIZE; TransmitApdu must send
                    // and refuse exactly what this build does.
                    uint32_t fullLength = sizeof(full);
                    const bool builds =
                        BuildApdu(command, full, &fullLength, key.data(),
                                  static_cast<uint32_t>(key.size()), kChallenge.data(), smMode);
                    FakePlatform fake;
                    FakeLink link(fake);
                    if (smMode != SM_PLAIN) {
                        // Secured modes fetch a challenge first; the fake returns kChallenge so
                        // both builds MAC over the same starting block.
                        fake.QueueReplies({Ok(), Reply(Concat({kChallenge, {0x90, 0x00}}))});
                    }
                    fake.QueueReplies({Ok(), Reply({0x90, 0x00})});
                    const uint16_t sw = TransmitApdu(link, command, nullptr, nullptr, key.data(),
                                                     static_cast<uint32_t>(key.size()), smMode);
                    const std::vector<Bytes> sent = fake.DataOut();
                    const std::string where = "mode " + std::to_string(smMode) + " key " +
                                              std::to_string(key.size()) + " Lc " +
                                              std::to_string(lc) + " Le " + std::to_string(le);
                    if (!builds) {
                        EXPECT_EQ(sw, 0) << where;
                        // A refused secured build still sent its GET CHALLENGE, while a refused
                        // plain build sends nothing.
                        EXPECT_EQ(sent.size(), smMode != SM_PLAIN ? 1u : 0u) << where;
                        continue;
                    }
                    EXPECT_EQ(sw, 0x9000) << where;
                    ASSERT_FALSE(sent.empty()) << where;
                    // The last data-out is the command itself, after any GET CHALLENGE.
                    EXPECT_EQ(sent.back(), Bytes(full, full + fullLength)) << where;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kov::transport
