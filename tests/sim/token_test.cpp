// The token model answers the engine's command set as a token does, checks every secured
// command's MAC, and refuses what it must refuse, for any byte string.
#include "sim/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "common/hex.h"
#include "tests/sim/reference_mac.h"

namespace kov::sim {
namespace {

using testing::kApplicationKey;
using testing::kTransportKey;
using testing::ReferenceMac;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// The ten-byte command block every tunnelled exchange in this file uses; the Out and In transfers
// of one exchange both carry these same bytes, only the direction differs.
constexpr uint8_t kTunnel[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};

// Joins the parts in the given order into one byte string; an empty list gives an empty string.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Reads the status word from the last two bytes, high byte first: {..., 0x90, 0x00} gives 0x9000.
// An answer shorter than two bytes gives 0, which no expected status in these tests equals, so a
// missing status word fails the comparison instead of reading out of bounds.
uint16_t Sw(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back());
}

// Hex of the SHA-256 digest through ToHex, the same form the tests compare with
// dump["image"]["sha256"].
std::string Sha256(const Bytes& b) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
    return ToHex({d, n});
}

// Talks to a token through the tunnel as the host does: data-out, then data-in.
class Host {
  public:
    // Keeps a reference only, so the token must outlive the Host.
    explicit Host(Token& token) : token_(token) {}

    // One exchange: the command goes out as data-out, then a data-in transfer fetches the whole
    // response APDU, status word included. Both transfers are checked with non-fatal EXPECTs, so a
    // refused transfer still lets the caller's status comparison run and report.
    Bytes Send(const Bytes& command) {
        EXPECT_TRUE(token_
                        .PassThrough(kTunnel, TransferDirection::Out, command,
                                     static_cast<uint32_t>(command.size()))
                        .ok);
        // 4160 is only the allocation length; dataIn holds as many bytes as the token answered.
        const PassThroughAnswer in = token_.PassThrough(kTunnel, TransferDirection::In, {}, 4160);
        EXPECT_TRUE(in.ok);
        return in.dataIn;
    }

    // GET CHALLENGE with Le 8: expects eight random bytes plus 9000 and returns the eight bytes,
    // which serve as the IV of the next secured command's MAC.
    std::array<uint8_t, 8> Challenge() {
        const Bytes r = Send({0x00, 0x84, 0x00, 0x00, 0x08});
        EXPECT_EQ(r.size(), 10u);
        EXPECT_EQ(Sw(r), 0x9000);
        std::array<uint8_t, 8> c{};
        std::copy_n(r.begin(), 8, c.begin());
        return c;
    }

    // CLA 84 command: header, Lc + 4, data, MAC under key with the given challenge.
    static Bytes Secured(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const Bytes& key,
                         const std::array<uint8_t, 8>& challenge) {
        // Lc counts the data plus the four MAC bytes appended afterwards, and the MAC covers the
        // header with that Lc and the data. For kAppCreation: 41 data bytes give Lc 45, and 5 + 41
        // + 4 = 50 bytes in all.
        Bytes command = Cat({{0x84, ins, p1, p2, static_cast<uint8_t>(data.size() + 4)}, data});
        const auto mac = ReferenceMac(key, challenge, command);
        command.insert(command.end(), mac.begin(), mac.end());
        return command;
    }

    // Fetches the challenge immediately before sending, because the next test shows a challenge is
    // spent by any command that comes in between.
    uint16_t SendSecured(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const Bytes& key) {
        return Sw(Send(Secured(ins, p1, p2, data, key, Challenge())));
    }

  private:
    Token& token_;
};

// Creation data as the PKI initialisation sends it.
Bytes DirectoryCreation(uint16_t fid, const Bytes& sizeAndAttrs, const std::string& name) {
    // Fid high byte first, four size and attribute bytes, three fixed bytes, the name, two zero
    // bytes, then the 16-byte application key. The MF and DF tests show the key written here is
    // the one later secured commands must be MACed with.
    Bytes d = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    d.insert(d.end(), sizeAndAttrs.begin(), sizeAndAttrs.end());
    d.insert(d.end(), {0xC0, 0xC0, 0x10});
    d.insert(d.end(), name.begin(), name.end());
    d.insert(d.end(), {0x00, 0x00});
    d.insert(d.end(), kApplicationKey.begin(), kApplicationKey.end());
    return d;
}

// Fid and size high byte first, then attributes, access conditions and two zero bytes. For
// FileCreation(0xFFFD, 2493, ...) the first four bytes are FF FD 09 BD.
Bytes FileCreation(uint16_t fid, uint16_t size, const Bytes& attrs, const Bytes& access) {
    Bytes d = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid),
               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    d.insert(d.end(), attrs.begin(), attrs.end());
    d.insert(d.end(), access.begin(), access.end());
    d.insert(d.end(), {0x00, 0x00});
    return d;
}

// Both names are 14 characters, so each creation block is 2 + 4 + 3 + 14 + 2 + 16 = 41 bytes; the
// first two size bytes reappear as the dumped sizes 0x0411 and 0x0601.
const Bytes kMfCreation = DirectoryCreation(0x3F00, {0x04, 0x11, 0x00, 0x50}, "1PAY.SYS.DDF01");
const Bytes kAppCreation = DirectoryCreation(0x2001, {0x06, 0x01, 0x25, 0x3A}, "KESTRALON-KLPK");
// Ten access-condition bytes of 0x10, passed to every FileCreation except the one with its own
// private access.
const Bytes kTenTimes10(10, 0x10);

// A 25-byte record: nine header bytes, with the retry counter at index 7, then 16 hash bytes. The
// dump shows the retry as two hex digits and the hash as 32.
Bytes PinRecord(uint8_t kind1, uint8_t kind2, uint8_t retry, uint8_t hashByte) {
    Bytes d = {0x00, 0x10, 0x0B, 0x10, kind1, kind2, 0x01, retry, 0x00};
    d.insert(d.end(), 16, hashByte);
    return d;
}

// Every comparison in this file dumps with the same argument, so dumps taken at different moments
// stay comparable.
json DumpOf(const Token& t) {
    return t.Dump("p");
}

// Byte indices in the 50-byte secured command: 2 is P1, 5 the first data byte, 14 to 27 the name,
// 45 the last data byte and 46 to 49 the MAC.
TEST(TokenMac, AcceptedFromIndependentReferenceRejectedWhenOneBitFlips) {
    Token token(1, {});
    Host host(token);
    // Single-DES MAC under the transport key (create MF), then the retail MAC under the key
    // the MF was created with (create DF).
    ASSERT_EQ(host.SendSecured(0xE0, 0x00, 0x00, kMfCreation, kTransportKey), 0x9000);
    // Taken after the MF exists, so an unchanged file list proves that no flipped command created
    // anything.
    const json before = DumpOf(token);

    struct Flip {
        const char* what;
        size_t byte;  // index into the secured command
        uint8_t mask;
    };
    const Flip flips[] = {{"header P1", 2, 0x01},       {"a name byte", 20, 0x04},
                          {"first data byte", 5, 0x10}, {"last data byte", 45, 0x01},
                          {"MAC byte 0", 46, 0x80},     {"MAC byte 3", 49, 0x01}};
    for (const Flip& f : flips) {
        Bytes command =
            Host::Secured(0xE0, 0x01, 0x00, kAppCreation, kApplicationKey, host.Challenge());
        ASSERT_EQ(command.size(), 50u);
        command[f.byte] ^= f.mask;
        EXPECT_EQ(Sw(host.Send(command)), 0x6988) << f.what;
    }
    // Six flips, six refusals: each one adds one to mac_failures.
    json after = DumpOf(token);
    EXPECT_EQ(after["stats"]["mac_failures"], 6);
    EXPECT_EQ(after["files"], before["files"]);

    // The unflipped command is accepted, and the transport key no longer opens it.
    EXPECT_EQ(host.SendSecured(0xE0, 0x01, 0x00, kAppCreation, kTransportKey), 0x6988);
    // The first command that succeeds; the file list is now the MF and the DF.
    EXPECT_EQ(host.SendSecured(0xE0, 0x01, 0x00, kAppCreation, kApplicationKey), 0x9000);
    EXPECT_EQ(DumpOf(token)["files"].size(), 2u);
}

TEST(TokenMac, SecuredCommandWithoutFreshChallengeIsRejectedAndChangesNothing) {
    // Four secured commands are refused below and one succeeds, which the counter check at the end
    // confirms.
    Token token(1, {});
    Host host(token);
    const Bytes customer = {0x12, 0x34, 0x56, 0x78};

    // No challenge ever fetched.
    EXPECT_EQ(Sw(host.Send(Host::Secured(0xEC, 0x02, 0x00, customer, kTransportKey, {}))), 0x6988);
    // A challenge consumed by another command in between.
    auto challenge = host.Challenge();
    // SELECT MF between the challenge and the secured command spends the challenge.
    host.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    EXPECT_EQ(Sw(host.Send(Host::Secured(0xEC, 0x02, 0x00, customer, kTransportKey, challenge))),
              0x6988);
    // A challenge used once already.
    challenge = host.Challenge();
    // Customer number 00000001 is what the dump must show at the end, since every other write is
    // refused.
    const Bytes command = Host::Secured(0xEC, 0x02, 0x00, {0, 0, 0, 1}, kTransportKey, challenge);
    EXPECT_EQ(Sw(host.Send(command)), 0x9000);
    EXPECT_EQ(Sw(host.Send(Host::Secured(0xEC, 0x02, 0x00, customer, kTransportKey, challenge))),
              0x6988);
    // A secured command too short to carry a MAC.
    host.Challenge();
    // Lc 2 and two bytes of data, no MAC after them.
    EXPECT_EQ(Sw(host.Send({0x84, 0xEE, 0x00, 0x00, 0x02, 0x3F, 0x00})), 0x6988);

    const json dump = DumpOf(token);
    EXPECT_EQ(dump["customer_number"], "00000001");
    EXPECT_EQ(dump["stats"]["mac_failures"], 4);
}

// The PKI initialisation's whole script as byte strings, then the information page's reads.
TEST(TokenScript, PkiInitialisationReplayGivesExpectedDump) {
    // Designated initialisers must follow the option struct's declaration order, as C++20
    // requires.
    Token token(7, {.cosVersion = 0x21, .serial = {1, 2, 3, 4, 5, 6, 7, 8}});
    Host host(token);
    const Bytes customer = {0xC0, 0xFF, 0xEE, 0x01};
    // The i % 251 pattern keeps the three written chunks and the three read chunks distinct, so a
    // chunk put at the wrong offset shows in the comparison.
    Bytes info(474, 0);
    for (size_t i = 0; i < info.size(); ++i) {
        info[i] = static_cast<uint8_t>(i % 251);
    }

    // A blank token has no MF to select.
    EXPECT_EQ(Sw(host.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00})), 0x6A82);  // blank token
    // Erase on a blank token; its status is deliberately not checked, so whatever it answers the
    // script goes on.
    host.SendSecured(0xEE, 0x00, 0x00, {0x3F, 0x00}, kTransportKey);               // unchecked
    ASSERT_EQ(host.SendSecured(0xE0, 0x00, 0x00, kMfCreation, kTransportKey), 0x9000);
    ASSERT_EQ(host.SendSecured(0xEC, 0x02, 0x00, customer, kTransportKey), 0x9000);
    ASSERT_EQ(host.SendSecured(0xE0, 0x01, 0x00, kAppCreation, kApplicationKey), 0x9000);
    ASSERT_EQ(host.SendSecured(0xE0, 0x02, 0x00,
                               FileCreation(0xFFFD, 2493, {0x15, 0x80, 0x00}, kTenTimes10),
                               kApplicationKey),
              0x9000);
    // Written for P2 1 to 9 below, giving 18 records; the key record and the two PIN records make
    // the 21 counted in the dump.
    const Bytes pairA = {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45,
                         0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
    const Bytes pairB = {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00, 0x45,
                         0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00};
    for (uint8_t k = 1; k <= 9; ++k) {
        ASSERT_EQ(host.SendSecured(0xF0, 0x00, k, pairA, kApplicationKey), 0x9000);
        ASSERT_EQ(host.SendSecured(0xF0, 0x00, k, pairB, kApplicationKey), 0x9000);
    }
    Bytes keyRecord = {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
    keyRecord.insert(keyRecord.end(), 16, 0x9D);
    ASSERT_EQ(host.SendSecured(0xF0, 0x00, 0x00, keyRecord, kApplicationKey), 0x9000);
    ASSERT_EQ(
        host.SendSecured(0xF0, 0x00, 0x00, PinRecord(0x04, 0x38, 0x33, 0xAA), kApplicationKey),
        0x9000);
    ASSERT_EQ(
        host.SendSecured(0xF0, 0x00, 0x01, PinRecord(0x08, 0xC0, 0x66, 0xBB), kApplicationKey),
        0x9000);
    ASSERT_EQ(host.SendSecured(0xE0, 0x02, 0x00, FileCreation(0xA001, 474, {0, 0, 0}, kTenTimes10),
                               kApplicationKey),
              0x9000);
    // The serial comes back exactly as set in the options, eight bytes and 9000.
    const Bytes serial = host.Send({0x80, 0xEA, 0x00, 0x00, 0x08});
    ASSERT_EQ(serial, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}));
    // UPDATE BINARY with the offset in P1 and P2: 224 + 224 + 26 = 474 bytes. The dump check of
    // files[3] shows the data landed in A001, the file created just before.
    for (const auto& [offset, length] : {std::pair{0, 224}, {224, 224}, {448, 26}}) {
        Bytes command = {0x00, 0xD6, static_cast<uint8_t>(offset >> 8),
                         static_cast<uint8_t>(offset), static_cast<uint8_t>(length)};
        command.insert(command.end(), info.begin() + offset, info.begin() + offset + length);
        ASSERT_EQ(Sw(host.Send(command)), 0x9000);
    }
    ASSERT_EQ(
        host.SendSecured(0xE0, 0x02, 0x00, FileCreation(0xA002, 30000, {0, 0, 0}, kTenTimes10),
                         kApplicationKey),
        0x9000);
    // Ten access bytes, like kTenTimes10, but the first two differ.
    Bytes privateAccess = {0x34, 0x34};
    privateAccess.insert(privateAccess.end(), 8, 0x10);
    ASSERT_EQ(
        host.SendSecured(0xE0, 0x02, 0x00, FileCreation(0xA003, 15000, {0, 0, 0}, privateAccess),
                         kApplicationKey),
        0x9000);

    // The files come out in creation order, and each EF's data holds two hex digits per byte of
    // its declared size.
    const json dump = DumpOf(token);
    EXPECT_EQ(dump["cos_version"], 0x21);
    EXPECT_EQ(dump["serial"], "0102030405060708");
    EXPECT_EQ(dump["customer_number"], "C0FFEE01");
    EXPECT_EQ(dump["stats"]["mac_failures"], 0);
    const std::vector<std::tuple<std::string, std::string, int>> files = {
        {"3F00", "MF", 0x0411},          {"3F00/2001", "DF", 0x0601},
        {"3F00/2001/FFFD", "EF", 2493},  {"3F00/2001/A001", "EF", 474},
        {"3F00/2001/A002", "EF", 30000}, {"3F00/2001/A003", "EF", 15000}};
    ASSERT_EQ(dump["files"].size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [path, type, size] = files[i];
        EXPECT_EQ(dump["files"][i]["path"], path);
        EXPECT_EQ(dump["files"][i]["type"], type);
        EXPECT_EQ(dump["files"][i]["size"], size);
        if (type == "EF") {
            EXPECT_EQ(dump["files"][i]["data"].get<std::string>().size(), 2u * size);
        }
    }
    EXPECT_EQ(dump["files"][3]["data"], ToHex(info));
    // 18 pair records, one key record and two PIN records; the key record is index 18 because the
    // pairs came first.
    ASSERT_EQ(dump["key_records"].size(), 21u);
    EXPECT_EQ(dump["key_records"][0]["p2"], 1);
    EXPECT_EQ(dump["key_records"][0]["data"], ToHex(pairA));
    EXPECT_EQ(dump["key_records"][18]["data"], ToHex(keyRecord));
    // Retry bytes 0x33 and 0x66 and hash bytes AA and BB, from the two PinRecord calls.
    EXPECT_EQ(dump["pins"],
              json::parse(R"([{"id":0,"retry":"33","hash":")" + std::string(32, 'A') +
                          R"("},{"id":1,"retry":"66","hash":")" + std::string(32, 'B') + R"("}])"));

    // After a reset the information page's reads work straight away.
    const Bytes atr = host.Send({0x57, 0x52, 0x53, 0x54, 0x00});
    // Default reset answer is 17 bytes and carries the COS version 0x21 at index 7.
    ASSERT_EQ(atr.size(), 17u);
    EXPECT_EQ(atr[7], 0x21);
    // A001 can be selected straight after the reset without first selecting the MF or DF.
    EXPECT_EQ(Sw(host.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01})), 0x9000);
    Bytes read;
    // Read back in chunks of 232, 232 and 10, different from the write chunks, with each status
    // word stripped.
    for (const auto& [offset, length] : {std::pair{0, 232}, {232, 232}, {464, 10}}) {
        const Bytes r = host.Send({0x80, 0xB0, static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset), static_cast<uint8_t>(length)});
        ASSERT_EQ(Sw(r), 0x9000);
        read.insert(read.end(), r.begin(), r.end() - 2);
    }
    EXPECT_EQ(read, info);
    // P1 02 of this vendor command reads the customer number; P1 04 reads the retry counter of the
    // PIN named by P2, and a PIN id never written answers 6A88.
    EXPECT_EQ(host.Send({0x80, 0xFC, 0x02, 0x00, 0x04}),
              (Bytes{0xC0, 0xFF, 0xEE, 0x01, 0x90, 0x00}));
    EXPECT_EQ(host.Send({0x80, 0xFC, 0x04, 0x00, 0x01}), (Bytes{0x33, 0x90, 0x00}));
    EXPECT_EQ(host.Send({0x80, 0xFC, 0x04, 0x01, 0x01}), (Bytes{0x66, 0x90, 0x00}));
    EXPECT_EQ(Sw(host.Send({0x80, 0xFC, 0x04, 0x02, 0x01})), 0x6A88);

    // Erase wipes everything but the partition and the serial.
    ASSERT_EQ(host.SendSecured(0xEE, 0x00, 0x00, {0x3F, 0x00}, kTransportKey), 0x9000);
    const json wiped = DumpOf(token);
    EXPECT_TRUE(wiped["files"].empty());
    EXPECT_TRUE(wiped["key_records"].empty());
    EXPECT_EQ(wiped["customer_number"], "00000000");
    EXPECT_EQ(wiped["serial"], "0102030405060708");
}

// A repeatable pattern, (i * 7 + seed) & 0xFF: with seed 3, byte 1 is 10. Different seeds give
// different images for the hash checks.
Bytes Image(size_t size, uint8_t seed) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
    }
    return image;
}

// 5000 bytes is sectors 0, 1 and 2, the last holding 5000 - 4096 = 904 bytes; the sector number
// fits in the last command-block byte alone.
TEST(TokenImage, SectorBySectorUpdateStoresWhatWasWritten) {
    Token token(1, {.cosVersion = 0x12});
    const Bytes image = Image(5000, 3);
    for (uint32_t sector = 0; sector * 2048 < image.size(); ++sector) {
        const uint8_t cdb[10] = {0xFE, 'K', 'O', 'V', 'R',
                                 'A',  0,   0,   0,   static_cast<uint8_t>(sector)};
        const size_t start = sector * 2048;
        const size_t n = std::min<size_t>(2048, image.size() - start);
        ASSERT_TRUE(token
                        .PassThrough(cdb, TransferDirection::Out,
                                     std::span(image).subspan(start, n), static_cast<uint32_t>(n))
                        .ok);
        // A read always returns a full 2048-byte sector, with everything past the written bytes as
        // zeros.
        const PassThroughAnswer back = token.PassThrough(cdb, TransferDirection::In, {}, 2048);
        ASSERT_TRUE(back.ok);
        ASSERT_EQ(back.dataIn.size(), 2048u);
        EXPECT_TRUE(
            std::equal(back.dataIn.begin(), back.dataIn.begin() + n, image.begin() + start));
        EXPECT_TRUE(std::all_of(back.dataIn.begin() + n, back.dataIn.end(),
                                [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(DumpOf(token)["image"], (json{{"size", 5000}, {"sha256", Sha256(image)}}));

    // A sector of more than 2048 bytes, or far beyond any image, is refused.
    const uint8_t far[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(token.PassThrough(far, TransferDirection::Out, std::span(image).first(16), 16).ok);
    const uint8_t zero[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0};
    EXPECT_FALSE(
        token.PassThrough(zero, TransferDirection::Out, std::span(image).first(2049), 2049).ok);
    // Neither refused write changed the stored image.
    EXPECT_EQ(DumpOf(token)["image"]["size"], 5000);
}

TEST(TokenImage, SignedUpdateReplacesPartitionOnlyWhenCompleteAndInOrder) {
    Token token(1, {});
    Host host(token);
    // Lc is written extended (00, high, low) and counts the four sector bytes plus the data: 2048
    // bytes give 2052, 0x0804. P2 1 marks a middle sector and P2 2 the last one.
    auto sectorCommand = [](uint8_t p2, uint32_t sector, std::span<const uint8_t> bytes) {
        const size_t lc = 4 + bytes.size();
        return Cat(
            {{0x80, 0xFC, 0x18, p2, 0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc),
              static_cast<uint8_t>(sector >> 24), static_cast<uint8_t>(sector >> 16),
              static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector)},
             Bytes(bytes.begin(), bytes.end())});
    };
    // P2 0 with three bytes of data starts an update.
    const Bytes signature = {0x80, 0xFC, 0x18, 0x00, 0x03, 0x51, 0x52, 0x53};
    const Bytes first = Image(6144, 1);
    ASSERT_EQ(Sw(host.Send(signature)), 0x9000);
    ASSERT_EQ(Sw(host.Send(sectorCommand(1, 0, std::span(first).subspan(0, 2048)))), 0x9000);
    ASSERT_EQ(Sw(host.Send(sectorCommand(1, 1, std::span(first).subspan(2048, 2048)))), 0x9000);
    // Two middle sectors do not replace the partition; only the last sector does.
    EXPECT_EQ(DumpOf(token)["image"]["size"], 0);  // not complete yet
    ASSERT_EQ(Sw(host.Send(sectorCommand(2, 2, std::span(first).subspan(4096, 2048)))), 0x9000);
    EXPECT_EQ(DumpOf(token)["image"], (json{{"size", 6144}, {"sha256", Sha256(first)}}));

    // A 2049-byte image: middle sector 0, last sector 1 with one byte; replaces the larger one.
    const Bytes second = Image(2049, 9);
    ASSERT_EQ(Sw(host.Send(signature)), 0x9000);
    ASSERT_EQ(Sw(host.Send(sectorCommand(1, 0, std::span(second).first(2048)))), 0x9000);
    ASSERT_EQ(Sw(host.Send(sectorCommand(2, 1, std::span(second).subspan(2048)))), 0x9000);
    EXPECT_EQ(DumpOf(token)["image"], (json{{"size", 2049}, {"sha256", Sha256(second)}}));

    // Out of order: abandoned, and the sectors after it find no update to continue.
    ASSERT_EQ(Sw(host.Send(signature)), 0x9000);
    // Sector 1 before sector 0 is refused and drops the update, so the following last sector also
    // finds nothing to finish.
    EXPECT_EQ(Sw(host.Send(sectorCommand(1, 1, std::span(first).first(2048)))), 0x6A80);
    EXPECT_EQ(Sw(host.Send(sectorCommand(2, 0, std::span(first).first(100)))), 0x6A80);
    // No signature first, an empty signature, a short middle sector.
    EXPECT_EQ(Sw(host.Send(sectorCommand(2, 0, std::span(first).first(100)))), 0x6A80);
    // A signature command with no data answers 6700.
    EXPECT_EQ(Sw(host.Send({0x80, 0xFC, 0x18, 0x00})), 0x6700);
    ASSERT_EQ(Sw(host.Send(signature)), 0x9000);
    // A middle sector must be a full 2048 bytes; refusing it drops the update, so the last sector
    // answers 6A80.
    EXPECT_EQ(Sw(host.Send(sectorCommand(1, 0, std::span(first).first(100)))), 0x6700);
    EXPECT_EQ(Sw(host.Send(sectorCommand(2, 1, std::span(first).first(100)))), 0x6A80);
    // After all the refusals the second image is still the stored one.
    EXPECT_EQ(DumpOf(token)["image"]["sha256"], Sha256(second));
}

TEST(TokenChaining, LongResponsesGoThroughGetResponse) {
    // chainAbove 4 makes answers of more than four data bytes wait for GET RESPONSE; 61 xx gives
    // the number of bytes waiting.
    Token token(1, {.serial = {9, 8, 7, 6, 5, 4, 3, 2}, .chainAbove = 4});
    Host host(token);
    EXPECT_EQ(host.Send({0x80, 0xEA, 0x00, 0x00, 0x08}), (Bytes{0x61, 0x08}));
    EXPECT_EQ(host.Send({0x00, 0xC0, 0x00, 0x00, 0x08}),
              (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 0x90, 0x00}));
    // Taken in two pieces.
    host.Send({0x80, 0xEA, 0x00, 0x00, 0x08});
    // A partial GET RESPONSE returns three bytes and 61 05 for the five that remain.
    EXPECT_EQ(host.Send({0x00, 0xC0, 0x00, 0x00, 0x03}), (Bytes{9, 8, 7, 0x61, 0x05}));
    EXPECT_EQ(host.Send({0x00, 0xC0, 0x00, 0x00, 0x05}), (Bytes{6, 5, 4, 3, 2, 0x90, 0x00}));
    // Nothing pending, or the pending answer dropped by another command.
    EXPECT_EQ(host.Send({0x00, 0xC0, 0x00, 0x00, 0x08}), (Bytes{0x69, 0x85}));
    host.Send({0x80, 0xEA, 0x00, 0x00, 0x08});
    // Any other command drops the waiting answer, so GET RESPONSE answers 6985.
    host.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    EXPECT_EQ(host.Send({0x00, 0xC0, 0x00, 0x00, 0x08}), (Bytes{0x69, 0x85}));
    // Short answers are not chained.
    EXPECT_EQ(host.Send({0x80, 0xFC, 0x02, 0x00, 0x04}), (Bytes{0, 0, 0, 0, 0x90, 0x00}));
    // A chained challenge still serves the secured command after its GET RESPONSE.
    EXPECT_EQ(host.Send({0x00, 0x84, 0x00, 0x00, 0x08}), (Bytes{0x61, 0x08}));
    // A challenge delivered through GET RESPONSE still counts as fresh for the secured command
    // after it.
    const Bytes reply = host.Send({0x00, 0xC0, 0x00, 0x00, 0x08});
    ASSERT_EQ(reply.size(), 10u);
    std::array<uint8_t, 8> challenge{};
    std::copy_n(reply.begin(), 8, challenge.begin());
    EXPECT_EQ(Sw(host.Send(Host::Secured(0xE0, 0x00, 0x00, kMfCreation, kTransportKey, challenge))),
              0x9000);
}

TEST(TokenErrors, MalformedAndRefusedCommandsGetAStatusWord) {
    Token token(1, {});
    Host host(token);
    ASSERT_EQ(host.SendSecured(0xE0, 0x00, 0x00, kMfCreation, kTransportKey), 0x9000);
    // A 16-byte EF, 0101, for the READ BINARY bounds cases below.
    ASSERT_EQ(host.SendSecured(0xE0, 0x02, 0x00, FileCreation(0x0101, 16, {0, 0, 0}, kTenTimes10),
                               kApplicationKey),
              0x9000);
    const std::vector<std::pair<Bytes, uint16_t>> cases = {
        {{}, 0x6700},                                                      // empty
        {{0x00, 0xA4, 0x00}, 0x6700},                                      // shorter than a header
        {{0x00, 0xA4, 0x00, 0x00, 0x05, 0x3F, 0x00}, 0x6700},              // Lc beyond the data
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x01, 0x02}, 0x6700},  // trailing bytes
        {{0x00, 0xA4, 0x00, 0x00, 0x00, 0xFF}, 0x6700},                    // broken extended length
        {{0x80, 0xB0, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 0x6700},              // huge extended Le
        {{0x80, 0xB0, 0x00, 0x00, 0x00}, 0x6700},              // Le 256 beyond a 16-byte file
        {{0x80, 0xB0, 0x00, 0x10, 0x01}, 0x6B00},              // offset at the end
        {{0x80, 0xB0, 0x00, 0x08, 0x09}, 0x6700},              // runs past the end
        {{0x80, 0xB0, 0x00, 0x08, 0x08}, 0x9000},              // exactly the rest
        {{0x00, 0xD6, 0x00, 0x0F, 0x02, 0xAA, 0xBB}, 0x6700},  // update past the end
        {{0x00, 0xD6, 0x80, 0x00, 0x01, 0xAA}, 0x6B00},
        {{0x80, 0xEA, 0x00, 0x00, 0x07}, 0x6700},
        {{0x00, 0x12, 0x00, 0x00}, 0x6D00},                    // unknown instruction
        {{0x84, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0x6E00},  // wrong class
        {{0x80, 0xE0, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0x6E00},  // unsecured create
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 0x6A86},  // wrong P1
        {{0x80, 0xFC, 0x07, 0x00, 0x01}, 0x6A86},
        {{0x00, 0x84, 0x00, 0x00, 0x10}, 0x6700},
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x12, 0x34}, 0x6A82},  // no such file
    };
    for (const auto& [command, sw] : cases) {
        // Reselects the 16-byte EF before each case, since some cases select other files or fail.
        // In the cases, Le 00 means 256; offset 16 plus one byte is past the end (6B00); 8 + 9 =
        // 17 runs past it (6700); 8 + 8 is exactly the rest.
        host.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01});
        EXPECT_EQ(Sw(host.Send(command)), sw) << ToHex(command);
    }

    // Any byte string, through either vendor command, answers without harm.
    std::mt19937 random(1234);
    // A fixed seed makes the 20000 random commands the same on every run. Lengths run from 0 to
    // 299, a quarter of bytes are zero, and the first byte is forced to one of four classes.
    for (int i = 0; i < 20000; ++i) {
        Bytes bytes(random() % 300);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
        }
        if (!bytes.empty()) {
            bytes[0] = std::array<uint8_t, 4>{0x00, 0x80, 0x84, 0xFF}[random() % 4];
        }
        const Bytes r = token.Command(bytes);
        // Every command, however malformed, must answer at least a status word.
        ASSERT_GE(r.size(), 2u) << ToHex(bytes);
        uint8_t cdb[10];
        for (auto& b : cdb) {
            b = static_cast<uint8_t>(random());
        }
        // Every other command block starts with the sector byte 0xFE, so the sector path is driven
        // along with random ones; the PassThrough result is ignored, only the call itself is
        // exercised.
        cdb[0] = (i % 2) ? 0xFE : cdb[0];
        token.PassThrough(cdb, static_cast<TransferDirection>(random() % 3), bytes,
                          static_cast<uint32_t>(random()));
    }
}

TEST(TokenOptionsTest, OlderCosResetLengthAndFaults) {
    Token old(1, {.oldCos = true, .resetLength = 16});
    Host host(old);
    // resetLength sets the reset answer's size: 16 here against 17 by default.
    EXPECT_EQ(host.Send({0x57, 0x52, 0x53, 0x54, 0x00}).size(), 16u);
    // The older COS refuses the customer-number write and read with 6D00, an unknown instruction.
    EXPECT_EQ(host.SendSecured(0xEC, 0x02, 0x00, {1, 2, 3, 4}, kTransportKey), 0x6D00);
    EXPECT_EQ(host.Send({0x80, 0xFC, 0x02, 0x00, 0x04}), (Bytes{0x6D, 0x00}));

    Token failing(2, {.failNext = 2, .unplugAfter = 2});
    const Bytes serial = {0x80, 0xEA, 0x00, 0x00, 0x08};
    // failNext 2 refuses the next two transfers, here one Out and one In.
    EXPECT_FALSE(failing.PassThrough(kTunnel, TransferDirection::Out, serial, 5).ok);
    EXPECT_FALSE(failing.PassThrough(kTunnel, TransferDirection::In, {}, 4160).ok);
    EXPECT_TRUE(failing.PassThrough(kTunnel, TransferDirection::Out, serial, 5).ok);
    EXPECT_TRUE(failing.PassThrough(kTunnel, TransferDirection::In, {}, 4160).ok);
    // The refused transfers do not count toward unplugAfter: only after the second completed
    // exchange does the token ask to be unplugged.
    EXPECT_FALSE(failing.WantsUnplug());
    Host(failing).Send(serial);
    EXPECT_TRUE(failing.WantsUnplug());

    // A seeded failure rate draws the same failures every run.
    auto draws = [] {
        // Same seed, same sequence; with rate 0.5 over 64 transfers, both outcomes must appear
        // more than ten times.
        Token t(3, {.failRate = 0.5, .seed = 42});
        std::vector<bool> ok;
        for (int i = 0; i < 64; ++i) {
            ok.push_back(t.PassThrough(kTunnel, TransferDirection::In, {}, 4160).ok);
        }
        return ok;
    };
    const std::vector<bool> a = draws();
    EXPECT_EQ(a, draws());
    EXPECT_GT(std::count(a.begin(), a.end(), true), 10);
    EXPECT_GT(std::count(a.begin(), a.end(), false), 10);
}

TEST(TokenState, SurvivesSaveAndLoadAndRefusesDamagedState) {
    Token token(5, {.cosVersion = 0x12, .serial = {1, 1, 2, 2, 3, 3, 4, 4}});
    Host host(token);
    ASSERT_EQ(host.SendSecured(0xE0, 0x00, 0x00, kMfCreation, kTransportKey), 0x9000);
    ASSERT_EQ(host.SendSecured(0xE0, 0x01, 0x00, kAppCreation, kApplicationKey), 0x9000);
    ASSERT_EQ(host.SendSecured(0xE0, 0x02, 0x00, FileCreation(0xA001, 8, {0, 0, 0}, kTenTimes10),
                               kApplicationKey),
              0x9000);
    ASSERT_EQ(Sw(host.Send({0x00, 0xD6, 0x00, 0x00, 0x03, 0xAB, 0xCD, 0xEF})), 0x9000);
    ASSERT_EQ(
        host.SendSecured(0xF0, 0x00, 0x00, PinRecord(0x04, 0x38, 0x33, 0xAA), kApplicationKey),
        0x9000);
    const uint8_t cdb[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 1};
    ASSERT_TRUE(token.PassThrough(cdb, TransferDirection::Out, Image(100, 1), 100).ok);

    const json saved = token.SaveState();
    // Loaded from the parsed dump text, so the round trip goes through the saved form and not just
    // the in-memory json.
    std::optional<Token> loaded = Token::LoadState(json::parse(saved.dump()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Dump("p"), token.Dump("p"));
    // The restored token has the application DF current, as after insertion.
    Host again(*loaded);
    // The select answers 9000 with no data, and the three bytes written before saving read back.
    EXPECT_EQ(again.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(again.Send({0x80, 0xB0, 0x00, 0x00, 0x03}), (Bytes{0xAB, 0xCD, 0xEF, 0x90, 0x00}));

    // In order: a parent index beyond the files, one data byte for an 8-byte file, an MF typed as
    // an EF, non-hex partition, a short serial, a truncated key record, missing options, then
    // out-of-range, negative, missing and fractional numbers.
    for (auto damage : std::vector<std::function<void(json&)>>{
             [](json& s) { s["files"][1]["parent"] = 5; },
             [](json& s) { s["files"][2]["data"] = "00"; },
             [](json& s) { s["files"][0]["type"] = 2; }, [](json& s) { s["partition"] = "XYZ"; },
             [](json& s) { s["options"]["serial"] = "0102"; },
             [](json& s) { s["key_records"][0]["data"] = "00100B"; },
             [](json& s) { s.erase("options"); },
             // Numbers that nlohmann would cut to fit their field.
             [](json& s) { s["options"]["cos"] = 0x113; },
             [](json& s) { s["options"]["latency_ms"] = -1; },
             [](json& s) { s["options"].erase("latency_ms"); },
             [](json& s) { s["files"][1]["fid"] = 0x1A001; },
             [](json& s) { s["files"][1]["parent"] = 0.5; },
             [](json& s) { s["key_records"][0]["p2"] = 256; }, [](json& s) { s["exchanges"] = -5; },
             [](json& s) { s["id"] = 1.5; }}) {
        // A fresh copy per damage, so each damage is tested alone.
        json broken = saved;
        damage(broken);
        EXPECT_FALSE(Token::LoadState(broken)) << broken.dump().substr(0, 200);
    }
}

}  // namespace
}  // namespace kov::sim
