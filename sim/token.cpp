/*
 * Simulates one token behind ten-byte command blocks. PassThrough routes tunnel data-out through
 * Command to the chip and sector data-out into partition_; on data-in it returns either the stored
 * response_ or a sector. Command gives the fixed reset sequence to Reset and everything else to
 * Dispatch. Dispatch parses the APDU, enforces the class each instruction needs and checks the
 * secure-messaging MAC against the last challenge. It then hands off to the file, key-record and
 * image handlers, which return status words. Current DF and EF, challenge, chained response and
 * image update are cleared by Reset, while files, records, partition and counters persist.
 */
#include "sim/token.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "sim/command_apdu.h"
#include "sim/sm_mac.h"

namespace kov::sim {

namespace {

// Status words.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecureMessaging = 0x6988;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoMemory = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kWrongClass = 0x6E00;

// The key every token leaves the factory with; secures the commands that work before a
// master file (and so an application key) exists.
constexpr uint8_t kTransportKey[8] = {0x3A, 0x5C, 0x71, 0x0E, 0x9B, 0x24, 0xD6, 0x48};

// Data-out under exactly these ten bytes goes to the chip as one APDU; data-in under them reads
// back the response buffer.
constexpr uint8_t kTunnelCdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0x00, 0x00, 0x00, 0x55};
// Only the first six bytes are fixed; bytes 6 to 9 of a sector block carry the sector number,
// big-endian.
constexpr uint8_t kSectorCdbPrefix[6] = {0xFE, 'K', 'O', 'V', 'R', 'A'};
// A tunnelled command equal to these five bytes, and no longer, gets the reset answer instead of
// APDU handling.
constexpr uint8_t kResetCommand[5] = {0x57, 0x52, 0x53, 0x54, 0x00};

constexpr uint16_t kMfId = 0x3F00;
// Creation data lengths for the MF or a DF and for an EF; bytes 0-1 hold the FID and bytes 2-3 the
// size.
constexpr size_t kDirectoryCreationSize = 41;
constexpr size_t kFileCreationSize = 19;
// The 16-byte two-key triple-DES key sits at bytes 25 to 40 of the MF's creation data, ending
// exactly at its 41-byte length.
constexpr size_t kMfKeyOffset = 25;
// A PIN record needs 25 bytes: type 0x0B at index 2, the retry byte at 7 and a 16-byte hash at 9
// to 24.
constexpr size_t kPinRecordSize = 25;

// A response with no data, SW1 then SW2: 0x6A82 gives 6A 82.
std::vector<uint8_t> StatusOnly(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

// Big-endian reads with no length check; callers must pass at least two or four bytes.
uint16_t Be16(std::span<const uint8_t> b) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t Be32(std::span<const uint8_t> b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

}  // namespace

// Three fixed letters and a zero byte, then the id big-endian: id 0x00000102 ends in 00 00 01 02.
std::array<uint8_t, 8> DefaultSerial(uint32_t id) {
    return {'K',
            'V',
            'S',
            0x00,
            static_cast<uint8_t>(id >> 24),
            static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id)};
}

// The fault generator is seeded from the options, so failRate faults and fallback challenge bytes
// repeat for the same seed.
Token::Token(uint32_t id, TokenOptions options)
    : id_(id), options_(std::move(options)), faults_(options_.seed) {}

PassThroughAnswer Token::PassThrough(std::span<const uint8_t, 10> cdb, TransferDirection direction,
                                     std::span<const uint8_t> dataOut, uint32_t transferLength) {
    // Forced failures are consumed one per request of any kind, before the command block is looked
    // at.
    if (options_.failNext > 0) {
        --options_.failNext;
        return {};
    }
    // A failRate above 1 is clamped to 1, which fails every request; a draw from faults_ happens
    // on each call, even when the request passes.
    if (options_.failRate > 0.0 &&
        std::bernoulli_distribution(std::min(options_.failRate, 1.0))(faults_)) {
        return {};
    }
    const bool tunnel = std::equal(cdb.begin(), cdb.end(), kTunnelCdb);
    const bool sector = std::equal(kSectorCdbPrefix, kSectorCdbPrefix + 6, cdb.begin());
    if (!tunnel && !sector) {
        return {};  // no such vendor command: the drive reports a check condition
    }
    // Read for both kinds of block, but only sector requests use it.
    const uint32_t sectorNumber = Be32(cdb.subspan(6, 4));
    switch (direction) {
        case TransferDirection::None:
            return {true, {}};
        case TransferDirection::Out:
            if (tunnel) {
                // The answer stays in response_ for a later data-in; the Out phase itself returns
                // no data.
                Command(dataOut);
                return {true, {}};
            }
            // A write that is oversized or ends past kMaxPartitionBytes comes back as ok false.
            return {WriteSector(sectorNumber, dataOut), {}};
        case TransferDirection::In: {
            // The tunnel read copies response_ without consuming it, so repeated reads return the
            // same answer until another command is written.
            std::vector<uint8_t> data = tunnel ? response_ : ReadSector(sectorNumber);
            // Trimmed to the smaller of the host's transfer length and kMaxResponse; a shorter
            // answer is not padded.
            data.resize(std::min<size_t>(data.size(), std::min(transferLength, kMaxResponse)));
            // Checked only on data-in, once the exchange count reaches the limit; nothing here
            // clears the flag again.
            if (options_.unplugAfter > 0 && exchanges_ >= options_.unplugAfter) {
                unplugDue_ = true;
            }
            return {true, std::move(data)};
        }
    }
    return {};
}

bool Token::WantsUnplug() const {
    return unplugDue_;
}

std::vector<uint8_t> Token::Command(std::span<const uint8_t> command) {
    // Counted before handling, so malformed and failing commands count too.
    ++exchanges_;
    // Exact match, length included: the reset bytes followed by anything else go to Dispatch.
    const bool reset = std::equal(command.begin(), command.end(), kResetCommand,
                                  kResetCommand + sizeof(kResetCommand));
    response_ = reset ? Reset() : Dispatch(command);
    return response_;
}

std::vector<uint8_t> Token::Reset() {
    // Clears only volatile chip state; files, key records, the partition and the counters stay.
    challenge_.reset();
    pendingResponse_.clear();
    update_.reset();
    currentEf_ = -1;
    // With files present the MF is current, unless the loop finds a DF directly under it; the
    // first such DF in creation order wins.
    currentDf_ = files_.empty() ? -1 : 0;
    // After a reset the application directory, when there is one, is current.
    for (size_t i = 1; i < files_.size(); ++i) {
        if (files_[i].type == FileType::DF && files_[i].parent == 0) {
            currentDf_ = static_cast<int>(i);
            break;
        }
    }
    const auto& s = options_.serial;
    std::vector<uint8_t> answer = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, options_.cosVersion,
                                   'K',  'O',  'V',  s[4], s[5], s[6], s[7], 0x00};
    // The check byte is the XOR of every answer byte after the first, appended last.
    uint8_t check = 0;
    for (size_t i = 1; i < answer.size(); ++i) {
        check ^= answer[i];
    }
    answer.push_back(check);
    // resetLength sets the returned length, capped at kMaxResponse: a shorter length cuts the
    // tail, check byte first, and a longer one pads with zeros.
    answer.resize(std::min(options_.resetLength, kMaxResponse), 0x00);
    return answer;
}

std::vector<uint8_t> Token::Deliver(std::vector<uint8_t> data, uint16_t sw) {
    // Chains only when chainAbove is set and exceeded: the data waits in pendingResponse_ and the
    // caller sees 61 xx, where xx is the length, or 0 above 255; chainAbove 16 with 20 bytes gives
    // 61 14.
    if (options_.chainAbove > 0 && data.size() > options_.chainAbove) {
        const auto announced = static_cast<uint8_t>(data.size() > 255 ? 0 : data.size());
        pendingResponse_ = std::move(data);
        return {0x61, announced};
    }
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

// Takes up to le bytes from the front of the pending data and ends with 9000 once nothing remains,
// else 61 and the remainder: 300 pending with le 256 gives 256 bytes then 61 2C.
std::vector<uint8_t> Token::GetResponse(uint32_t le) {
    const size_t n = std::min<size_t>(le, pendingResponse_.size());
    std::vector<uint8_t> out(pendingResponse_.begin(), pendingResponse_.begin() + n);
    pendingResponse_.erase(pendingResponse_.begin(), pendingResponse_.begin() + n);
    if (pendingResponse_.empty()) {
        out.push_back(0x90);
        out.push_back(0x00);
    } else {
        out.push_back(0x61);
        out.push_back(
            static_cast<uint8_t>(pendingResponse_.size() > 255 ? 0 : pendingResponse_.size()));
    }
    return out;
}

std::vector<uint8_t> Token::Dispatch(std::span<const uint8_t> command) {
    // A challenge and a chained response serve only the very next command; GET RESPONSE
    // fetching the rest of an answer (a chained challenge included) is part of the
    // command before it, not a command of its own.
    const bool getResponse = command.size() >= 2 && command[0] == 0x00 && command[1] == 0xC0;
    // Any command but GET RESPONSE clears challenge_, so a MAC can only use the challenge issued
    // by the command just before it.
    const std::optional<std::array<uint8_t, 8>> challenge =
        getResponse ? challenge_ : std::exchange(challenge_, std::nullopt);
    // Taken for every command; only a valid GET RESPONSE puts it back, so anything else drops a
    // chained answer.
    std::vector<uint8_t> pending = std::exchange(pendingResponse_, {});

    const std::optional<CommandApdu> parsed = ParseCommandApdu(command);
    if (!parsed) {
        // By now the challenge and pending data taken above are already gone.
        return StatusOnly(kWrongLength);
    }
    const CommandApdu& a = *parsed;
    const bool customerNumberCommand = a.ins == 0xEC || (a.ins == 0xFC && a.p1 == 0x02);
    // On an old COS the customer-number commands are unknown before class or MAC is checked.
    if (options_.oldCos && customerNumberCommand) {
        return StatusOnly(kUnknownIns);
    }

    // Each instruction admits one class, 0x84 meaning secured with a MAC; READ BINARY alone
    // accepts 00 or 80.
    uint8_t expectedClass = 0;
    switch (a.ins) {
        case 0x84:
        case 0xC0:
        case 0xA4:
        case 0xD6:
            expectedClass = 0x00;
            break;
        case 0xB0:
            expectedClass = a.cla == 0x00 ? 0x00 : 0x80;
            break;
        case 0xEA:
        case 0xFC:
            expectedClass = 0x80;
            break;
        case 0xEE:
        case 0xE0:
        case 0xF0:
        case 0xEC:
            expectedClass = 0x84;
            break;
        default:
            return StatusOnly(kUnknownIns);
    }
    if (a.cla != expectedClass) {
        return StatusOnly(kWrongClass);
    }

    std::span<const uint8_t> body = a.data;
    // The MAC covers every command byte from the first up to the MAC itself; too little data or no
    // challenge fails like a wrong MAC and counts in macFailures_.
    if (a.cla == 0x84) {
        // The MAC is the last four data bytes; it covers everything sent before it.
        if (body.size() < 4 ||
            !CheckMac(command, a.dataOffset + body.size() - 4, a.ins, a.p1, challenge)) {
            ++macFailures_;
            return StatusOnly(kSecureMessaging);
        }
        // Handlers see the data without the MAC.
        body = body.first(body.size() - 4);
    }
    const bool noP1P2 = a.p1 == 0 && a.p2 == 0;

    switch (a.ins) {
        case 0x84: {  // GET CHALLENGE
            if (!noP1P2) {
                return StatusOnly(kWrongP1P2);
            }
            if (!a.hasLe || a.le != 8 || !body.empty()) {
                return StatusOnly(kWrongLength);
            }
            std::array<uint8_t, 8> fresh{};
            if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
                std::uniform_int_distribution<int> byte(0, 255);
                for (auto& b : fresh) {
                    b = static_cast<uint8_t>(byte(faults_));
                }
            }
            // Set after the exchange above cleared it, so this challenge serves the next command;
            // Deliver chains it when chainAbove is below 8.
            challenge_ = fresh;
            return Deliver({fresh.begin(), fresh.end()}, kOk);
        }
        case 0xC0:  // GET RESPONSE
            if (!noP1P2) {
                return StatusOnly(kWrongP1P2);
            }
            if (!a.hasLe || !body.empty()) {
                return StatusOnly(kWrongLength);
            }
            if (pending.empty()) {
                return StatusOnly(kConditions);
            }
            pendingResponse_ = std::move(pending);
            return GetResponse(a.le);
        case 0xA4:  // SELECT by file identifier
            if (!noP1P2) {
                return StatusOnly(kWrongP1P2);
            }
            if (body.size() != 2) {
                return StatusOnly(kWrongLength);
            }
            return StatusOnly(Select(body));
        case 0xD6:  // UPDATE BINARY
            if (body.empty()) {
                return StatusOnly(kWrongLength);
            }
            // P1 P2 form the offset big-endian; class 00, so no MAC is needed.
            return StatusOnly(UpdateBinary(Be16(std::array<uint8_t, 2>{a.p1, a.p2}), body));
        case 0xB0: {  // READ BINARY
            if (!a.hasLe || !body.empty()) {
                return StatusOnly(kWrongLength);
            }
            if (currentEf_ < 0) {
                return StatusOnly(kNoCurrentEf);
            }
            const File& ef = files_[static_cast<size_t>(currentEf_)];
            const uint32_t offset = Be16(std::array<uint8_t, 2>{a.p1, a.p2});
            // An offset past the end gives 6B00 and a read running over the end gives 6700: a
            // 100-byte EF read at offset 90 with Le 20 gives 6700.
            if (offset >= ef.size) {
                return StatusOnly(kWrongOffset);
            }
            if (offset + a.le > ef.size) {
                return StatusOnly(kWrongLength);
            }
            return Deliver({ef.data.begin() + offset, ef.data.begin() + offset + a.le}, kOk);
        }
        case 0xEE:  // ERASE the master file
            if (!noP1P2) {
                return StatusOnly(kWrongP1P2);
            }
            // The data must name the MF; the erase leaves the partition, counters and any image
            // update untouched.
            if (body.size() != 2 || Be16(body) != kMfId) {
                return StatusOnly(kWrongData);
            }
            WipeChip();
            return StatusOnly(kOk);
        case 0xE0:  // CREATE FILE
            if (a.p2 != 0) {
                return StatusOnly(kWrongP1P2);
            }
            return StatusOnly(Create(a.p1, body));
        case 0xF0:  // WRITE KEY (key and PIN records)
            if (a.p1 != 0) {
                return StatusOnly(kWrongP1P2);
            }
            return StatusOnly(WriteKeyRecord(a.p2, body));
        case 0xEC:  // SET customer number
            if (a.p1 != 0x02 || a.p2 != 0) {
                return StatusOnly(kWrongP1P2);
            }
            if (body.size() != 4) {
                return StatusOnly(kWrongLength);
            }
            std::copy(body.begin(), body.end(), customerNumber_.begin());
            return StatusOnly(kOk);
        case 0xEA:  // serial number
            if (!noP1P2) {
                return StatusOnly(kWrongP1P2);
            }
            if (!a.hasLe || a.le != 8 || !body.empty()) {
                return StatusOnly(kWrongLength);
            }
            return Deliver({options_.serial.begin(), options_.serial.end()}, kOk);
        case 0xFC:               // vendor commands
            if (a.p1 == 0x02) {  // GET customer number
                if (a.p2 != 0) {
                    return StatusOnly(kWrongP1P2);
                }
                if (!a.hasLe || a.le != 4 || !body.empty()) {
                    return StatusOnly(kWrongLength);
                }
                return Deliver({customerNumber_.begin(), customerNumber_.end()}, kOk);
            }
            if (a.p1 == 0x04) {  // PIN information: the retry byte of PIN P2
                if (!a.hasLe || a.le != 1 || !body.empty()) {
                    return StatusOnly(kWrongLength);
                }
                // Searched newest first, so the latest PIN record with this P2 answers; records
                // are never replaced in place.
                for (auto it = keyRecords_.rbegin(); it != keyRecords_.rend(); ++it) {
                    if (it->data[2] == 0x0B && it->p2 == a.p2) {
                        // Index 7 exists because every PIN record is at least 25 bytes.
                        return Deliver({it->data[7]}, kOk);
                    }
                }
                return StatusOnly(kDataNotFound);
            }
            if (a.p1 == 0x18) {
                if (a.p2 > 2) {
                    return StatusOnly(kWrongP1P2);
                }
                // P2 0 opens an image update, 1 adds a full sector, and 2 adds the last sector and
                // commits.
                return StatusOnly(ImageCommand(a.p2, body));
            }
            return StatusOnly(kWrongP1P2);
    }
    return StatusOnly(kUnknownIns);
}

bool Token::CheckMac(std::span<const uint8_t> command, size_t macOffset, uint8_t ins, uint8_t p1,
                     const std::optional<std::array<uint8_t, 8>>& challenge) {
    if (!challenge) {
        return false;
    }
    const std::span<const uint8_t> covered = command.first(macOffset);
    Mac expected{};
    // Erase, setting the customer number and creating the MF use the transport key with single-DES
    // CBC-MAC; every other secured command uses the retail MAC under the key in the MF's creation
    // data.
    if (ins == 0xEE || ins == 0xEC || (ins == 0xE0 && p1 == 0x00)) {
        expected = SingleDesMac(std::span<const uint8_t, 8>(kTransportKey, 8), *challenge, covered);
    } else {
        if (files_.empty()) {
            return false;  // no master file, so no key to check against
        }
        const std::span<const uint8_t, 16> key(files_[0].creation.data() + kMfKeyOffset, 16);
        expected = RetailMac(key, *challenge, covered);
    }
    // Compares the four bytes right after the covered span; Dispatch has checked that they exist.
    return std::equal(expected.begin(), expected.end(), command.begin() + macOffset);
}

// Linear search in creation order, first match wins; parent -1 matches only the MF.
std::optional<int> Token::FindChild(int parent, uint16_t fid) const {
    for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].parent == parent && files_[i].fid == fid) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

uint16_t Token::Select(std::span<const uint8_t> data) {
    const uint16_t fid = Be16(data);
    if (files_.empty()) {
        return kNotFound;
    }
    std::optional<int> found;
    // 3F00 selects the MF from anywhere.
    if (fid == kMfId) {
        found = 0;
    } else {
        // Search order: the current DF itself, its children, its parent's children
        // (siblings), then the MF's children.
        const int df = currentDf_ < 0 ? 0 : currentDf_;
        const int parent = files_[static_cast<size_t>(df)].parent;
        if (files_[static_cast<size_t>(df)].fid == fid) {
            found = df;
        }
        if (!found) {
            found = FindChild(df, fid);
        }
        if (!found && parent >= 0) {
            found = FindChild(parent, fid);
        }
        if (!found) {
            found = FindChild(0, fid);
        }
    }
    if (!found) {
        return kNotFound;
    }
    const File& f = files_[static_cast<size_t>(*found)];
    // Selecting an EF also makes its parent DF current; selecting a directory clears the current
    // EF.
    if (f.type == FileType::EF) {
        currentDf_ = f.parent;
        currentEf_ = *found;
    } else {
        currentDf_ = *found;
        currentEf_ = -1;
    }
    return kOk;
}

void Token::WipeChip() {
    files_.clear();
    keyRecords_.clear();
    customerNumber_ = {};
    currentDf_ = -1;
    currentEf_ = -1;
}

uint16_t Token::Create(uint8_t p1, std::span<const uint8_t> data) {
    if (p1 > 2) {
        return kWrongP1P2;
    }
    const size_t expected = p1 == 2 ? kFileCreationSize : kDirectoryCreationSize;
    // On an empty chip only the MF may be created.
    if (p1 != 0 && files_.empty()) {
        return kNotFound;
    }
    if (data.size() != expected) {
        return kWrongLength;
    }
    const uint16_t fid = Be16(data);
    // The MF must come first and carry FID 3F00; any other file must not use 3F00 or an FID
    // already under the current DF, and there are at most kMaxFiles files.
    if (p1 == 0) {
        if (!files_.empty()) {
            return kExists;
        }
        if (fid != kMfId) {
            return kWrongData;
        }
    } else {
        if (fid == kMfId) {
            return kWrongData;
        }
        if (FindChild(currentDf_, fid)) {
            return kExists;
        }
        if (files_.size() >= kMaxFiles) {
            return kNoMemory;
        }
    }
    File file;
    file.fid = fid;
    file.type = p1 == 0 ? FileType::MF : (p1 == 1 ? FileType::DF : FileType::EF);
    // Files hang below the current DF; the size comes from creation bytes 2-3, and an EF gets that
    // many zero bytes.
    file.parent = p1 == 0 ? -1 : currentDf_;
    file.size = Be16(data.subspan(2, 2));
    file.creation.assign(data.begin(), data.end());
    if (file.type == FileType::EF) {
        file.data.assign(file.size, 0x00);
    }
    files_.push_back(std::move(file));
    // A new directory becomes current; a new EF becomes the current EF of its directory.
    const int index = static_cast<int>(files_.size() - 1);
    // A new EF leaves the current DF unchanged.
    if (p1 == 2) {
        currentEf_ = index;
    } else {
        currentDf_ = index;
        currentEf_ = -1;
    }
    return kOk;
}

uint16_t Token::WriteKeyRecord(uint8_t p2, std::span<const uint8_t> data) {
    if (files_.empty()) {
        return kNotFound;
    }
    // Data must reach at least the type byte at index 2 and hold at most kMaxKeyRecordBytes.
    if (data.size() < 3 || data.size() > kMaxKeyRecordBytes) {
        return kWrongLength;
    }
    if (data[2] == 0x0B && data.size() < kPinRecordSize) {
        return kWrongLength;  // a PIN record carries retry byte and hash
    }
    if (keyRecords_.size() >= kMaxKeyRecords) {
        return kNoMemory;
    }
    // Appended even when a record with the same P2 exists.
    keyRecords_.push_back({p2, {data.begin(), data.end()}});
    return kOk;
}

uint16_t Token::UpdateBinary(uint32_t offset, std::span<const uint8_t> data) {
    if (currentEf_ < 0) {
        return kNoCurrentEf;
    }
    File& ef = files_[static_cast<size_t>(currentEf_)];
    if (offset >= ef.size) {
        return kWrongOffset;
    }
    if (offset + data.size() > ef.size) {
        return kWrongLength;
    }
    std::copy(data.begin(), data.end(), ef.data.begin() + offset);
    return kOk;
}

uint16_t Token::ImageCommand(uint8_t p2, std::span<const uint8_t> data) {
    // The signature bytes are not kept; any non-empty data restarts the update at sector 0 and
    // drops a half-received one.
    if (p2 == 0) {  // the signature opens a new update
        if (data.empty()) {
            return kWrongLength;
        }
        update_ = ImageUpdate{};
        return kOk;
    }
    if (!update_) {
        return kWrongData;  // a sector without a signature before it
    }
    // From here on any fault abandons the update: a half-received image never replaces
    // the partition.
    if (data.size() < 5) {
        update_.reset();
        return kWrongLength;
    }
    // Data starts with a four-byte big-endian sector number, which must run 0, 1, 2 in order.
    const uint32_t sector = Be32(data);
    const std::span<const uint8_t> payload = data.subspan(4);
    if (sector != update_->nextSector) {
        update_.reset();
        return kWrongData;
    }
    // Middle sectors (P2 1) carry exactly kSectorSize bytes, and the last (P2 2) carries 1 to
    // kSectorSize.
    if ((p2 == 1 && payload.size() != kSectorSize) || payload.size() > kSectorSize) {
        update_.reset();
        return kWrongLength;
    }
    if (update_->image.size() + payload.size() > kMaxPartitionBytes) {
        update_.reset();
        return kNoMemory;
    }
    update_->image.insert(update_->image.end(), payload.begin(), payload.end());
    ++update_->nextSector;
    // Only the final sector replaces the partition, which becomes exactly as long as the bytes
    // received.
    if (p2 == 2) {
        partition_ = std::move(update_->image);
        update_.reset();
    }
    return kOk;
}

bool Token::WriteSector(uint32_t sector, std::span<const uint8_t> data) {
    // Computed in 64 bits so large sector numbers cannot wrap; sector 3 starts at byte 6144.
    const uint64_t start = static_cast<uint64_t>(sector) * kSectorSize;
    if (data.size() > kSectorSize || start + data.size() > kMaxPartitionBytes) {
        return false;
    }
    // Counted only for accepted writes.
    ++exchanges_;
    const size_t end = static_cast<size_t>(start + data.size());
    // Writes past the end grow the partition and fill any gap with zeros; it never shrinks here.
    if (partition_.size() < end) {
        partition_.resize(end, 0x00);
    }
    std::copy(data.begin(), data.end(), partition_.begin() + static_cast<ptrdiff_t>(start));
    return true;
}

std::vector<uint8_t> Token::ReadSector(uint32_t sector) const {
    // Always a full sector: unwritten parts and sectors beyond the partition read as zeros.
    std::vector<uint8_t> out(kSectorSize, 0x00);
    const uint64_t start = static_cast<uint64_t>(sector) * kSectorSize;
    if (start < partition_.size()) {
        const size_t n = std::min<size_t>(kSectorSize, partition_.size() - start);
        std::copy_n(partition_.begin() + static_cast<ptrdiff_t>(start), n, out.begin());
    }
    return out;
}

}  // namespace kov::sim
