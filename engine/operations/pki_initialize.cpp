/*
 * Builds and sends the PKI initialisation script to a token. Both PIN digests are computed first,
 * then the master file is selected, erased and recreated under the transport key, and every later
 * creation and record goes under the application key. Script wraps TransmitApdu and counts each
 * answered command toward a total that PkiCommandCount computes ahead, so that total and
 * RunScript's commands must change together. Creation data, PIN records and the token information
 * record are built as fixed-size byte arrays. The information record is written in chunks after
 * the token's serial is read, and the first rejected step ends the script with false.
 */
#include "pki_initialize.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "md5_digest.h"
#include "secure_wipe.h"
#include "token_commands.h"

namespace kov::operations {

using transport::SW_SUCCESS;

namespace {

constexpr std::array<uint8_t, 16> KEY_RECORD_VALUE = {
    0x9D, 0x21, 0xC4, 0x7E, 0x03, 0x5B, 0xA8, 0xF2, 0x66, 0x4A, 0x1D, 0xE7, 0xC3, 0x90, 0x5B, 0x1A};
// These are the record P2 values for the key slots; KeySlots caps the slot count at these 25
// entries.
constexpr uint8_t KEY_SLOT_IDS[25] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xF0, 0xF1, 0xF2, 0xF3,
                                      0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr uint8_t KEY_SLOT_PUBLIC[19] = {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45,
                                         0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
constexpr uint8_t KEY_SLOT_PRIVATE[19] = {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40,
                                          0x00, 0x00, 0x45, 0x04, 0x01, 0x00, 0x01,
                                          0x00, 0x4E, 0x82, 0x01, 0x00};

constexpr uint8_t INS_CREATE = 0xE0;
constexpr uint8_t INS_RECORD = 0xF0;

// 41-byte creation data of the master file (P1 0) or the application directory (P1 1).
std::array<uint8_t, 41> DirectoryCreationData(bool masterFile) {
    // The array is zero-initialised, so bytes 23 and 24, between the name and the key at offset
    // 25, stay zero.
    std::array<uint8_t, 41> data{};
    const uint8_t mf[8] = {0x3F, 0x00, 0x04, 0x11, 0x00, 0x50, 0xC0, 0xC0};
    const uint8_t df[8] = {0x20, 0x01, 0x06, 0x01, 0x25, 0x3A, 0xC0, 0xC0};
    std::copy_n(masterFile ? mf : df, 8, data.begin());
    data[8] = 0x10;
    const char* name = masterFile ? "1PAY.SYS.DDF01" : "KESTRALON-KLPK";
    // Both names are exactly 14 characters, so no terminator is copied.
    std::memcpy(&data[9], name, 14);  // followed by two zero bytes
    std::copy(APPLICATION_KEY.begin(), APPLICATION_KEY.end(), data.begin() + 25);
    return data;
}

// 19-byte creation data of an elementary file.
std::array<uint8_t, 19> FileCreationData(uint16_t fileId, uint16_t size,
                                         std::array<uint8_t, 3> attributes, bool privateAccess) {
    // Layout: the file id big-endian at bytes 0-1, the size big-endian at 2-3, three attribute
    // bytes at 4-6, bytes 7 to 16 set to 0x10, and 17-18 left zero. For example, id 0xA001 with
    // size 2493 gives A0 01 09 BD.
    std::array<uint8_t, 19> data{};
    data[0] = fileId >> 8;
    data[1] = fileId & 0xFF;
    data[2] = size >> 8;
    data[3] = size & 0xFF;
    std::copy(attributes.begin(), attributes.end(), data.begin() + 4);
    std::fill(data.begin() + 7, data.begin() + 17, 0x10);
    // A private file has the first two of those ten bytes replaced with 0x34.
    if (privateAccess) {
        data[7] = 0x34;
        data[8] = 0x34;
    }
    return data;
}

// A 25-byte PIN record: header, retry byte (limit in both nibbles), 00, digest.
std::array<uint8_t, 25> PinRecord(bool soPin, uint8_t retryLimit,
                                  const std::array<uint8_t, 16>& digest) {
    // retryLimit * 0x11 repeats the limit in both nibbles, so 5 gives 0x55; this holds only for
    // limits up to 15, which RunFormat checks. The digest fills bytes 9 to 24.
    std::array<uint8_t, 25> data{0x00,
                                 0x10,
                                 0x0B,
                                 0x10,
                                 static_cast<uint8_t>(soPin ? 0x08 : 0x04),
                                 static_cast<uint8_t>(soPin ? 0xC0 : 0x38),
                                 0x01,
                                 static_cast<uint8_t>(retryLimit * 0x11),
                                 0x00};
    std::copy(digest.begin(), digest.end(), data.begin() + 9);
    return data;
}

// Stores the value little-endian: 0x01020304 becomes 04 03 02 01.
void PutLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Commands of the script besides the two per key slot: select, erase, MF, customer
// number, application directory, FF FD, key record, two PIN records, information file,
// serial, public and private data files.
constexpr uint64_t kFixedScriptCommands = 13;

// The number of slots the script fills: keyPairCount, capped at the 25 entries of KEY_SLOT_IDS.
size_t KeySlots(const EngineSettings& settings) {
    return std::min<size_t>(settings.keyPairCount, sizeof(KEY_SLOT_IDS));
}

// The script's sender: one command, plain or under the transport or application key; each
// command answered is counted for the progress report.
class Script {
  public:
    // Reports 0 of total on construction, so progress starts before the first command.
    Script(transport::TokenChannel& channel, FormatProgress* progress, uint64_t total)
        : channel_(channel), progress_(progress), total_(total) {
        ReportProgress(progress_, FormatPhase::Pki, 0, total_);
    }

    uint16_t Plain(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                   uint32_t length) {
        const ApduCommand command{cla, ins, p1, p2, length, 0, data};
        return Answered(
            transport::TransmitApdu(channel_, command, nullptr, nullptr, nullptr, 0, SM_PLAIN));
    }
    uint16_t Transport(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length) {
        return Secured(ins, p1, p2, data, length, TRANSPORT_KEY.data(), TRANSPORT_KEY.size());
    }
    // Reduces the status word to whether it is 0x9000, which is all the application-key steps
    // check.
    bool Application(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length) {
        return Secured(ins, p1, p2, data, length, APPLICATION_KEY.data(), APPLICATION_KEY.size()) ==
               SW_SUCCESS;
    }
    // Counts commands sent outside the sender (customer number, serial, file contents).
    void Count(uint64_t commands) {
        done_ += commands;
        ReportProgress(progress_, FormatPhase::Pki, done_, total_);
    }

  private:
    // CLA 0x84 with SM_MAC sends the command under secure messaging with the given key.
    uint16_t Secured(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length,
                     const uint8_t* key, uint32_t keyLength) {
        const ApduCommand command{0x84, ins, p1, p2, length, 0, data};
        return Answered(
            transport::TransmitApdu(channel_, command, nullptr, nullptr, key, keyLength, SM_MAC));
    }
    // Every transmitted command counts whatever its status word, so progress also advances for the
    // step that fails.
    uint16_t Answered(uint16_t statusWord) {
        Count(1);
        return statusWord;
    }

    transport::TokenChannel& channel_;
    FormatProgress* progress_;
    uint64_t total_;
    uint64_t done_ = 0;
};

// Both PIN digests, wiped when the script ends however it ends.
struct PinDigests {
    std::optional<std::array<uint8_t, 16>> so;
    std::optional<std::array<uint8_t, 16>> user;
    // Wipes only the digests that were computed, and runs on every return from RunScript, early
    // failures included.
    ~PinDigests() {
        for (auto* digest : {&so, &user}) {
            if (digest->has_value()) {
                SecureWipe((*digest)->data(), (*digest)->size());
            }
        }
    }
};

bool RunScript(Script& script, transport::TokenChannel& channel, uint8_t versionByte,
               const EngineSettings& settings) {
    PinDigests pins;
    pins.so = HashPin(Text(settings.soPin));
    pins.user = HashPin(Text(settings.userPin));
    if (!pins.so || !pins.user) {
        return false;  // nothing sent: a PIN is never set from a digest not computed
    }

    const uint8_t mfId[2] = {0x3F, 0x00};
    script.Plain(0x00, 0xA4, 0x00, 0x00, mfId, sizeof(mfId));  // outcome not checked
    script.Transport(0xEE, 0x00, 0x00, mfId, sizeof(mfId));    // nothing to erase is fine

    const auto mf = DirectoryCreationData(true);
    if (script.Transport(INS_CREATE, 0x00, 0x00, mf.data(), mf.size()) != SW_SUCCESS) {
        return false;
    }
    // The customer number is sent outside Script, so after it succeeds it is counted by hand as
    // its one command in kFixedScriptCommands.
    if (!SetCustomerNumber(channel, settings.customerNumber)) {
        return false;
    }
    script.Count(1);
    const auto df = DirectoryCreationData(false);
    if (!script.Application(INS_CREATE, 0x01, 0x00, df.data(), df.size())) {
        return false;
    }
    const auto fffd = FileCreationData(0xFFFD, 2493, {0x15, 0x80, 0x00}, false);
    if (!script.Application(INS_CREATE, 0x02, 0x00, fffd.data(), fffd.size())) {
        return false;
    }
    const size_t slots = KeySlots(settings);
    // Each slot gets two records under the same P2, public then private; these are the two per
    // slot in PkiCommandCount.
    for (size_t i = 0; i < slots; ++i) {
        if (!script.Application(INS_RECORD, 0x00, KEY_SLOT_IDS[i], KEY_SLOT_PUBLIC,
                                sizeof(KEY_SLOT_PUBLIC)) ||
            !script.Application(INS_RECORD, 0x00, KEY_SLOT_IDS[i], KEY_SLOT_PRIVATE,
                                sizeof(KEY_SLOT_PRIVATE))) {
            return false;
        }
    }
    // The nine header bytes are followed by KEY_RECORD_VALUE at offset 9, the same layout as
    // PinRecord.
    std::array<uint8_t, 25> keyRecord{0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
    std::copy(KEY_RECORD_VALUE.begin(), KEY_RECORD_VALUE.end(), keyRecord.begin() + 9);
    if (!script.Application(INS_RECORD, 0x00, 0x00, keyRecord.data(), keyRecord.size())) {
        return false;
    }
    // Record P2 0 holds the user PIN and P2 1 the SO PIN. Both records carry digests, so they are
    // wiped whether or not the writes succeed.
    auto userRecord = PinRecord(false, settings.userPinRetry, *pins.user);
    auto soRecord = PinRecord(true, settings.soPinRetry, *pins.so);
    // The && short-circuits, so the SO record is not sent when the user record is refused.
    const bool pinsWritten =
        script.Application(INS_RECORD, 0x00, 0x00, userRecord.data(), userRecord.size()) &&
        script.Application(INS_RECORD, 0x00, 0x01, soRecord.data(), soRecord.size());
    SecureWipe(userRecord.data(), userRecord.size());
    SecureWipe(soRecord.data(), soRecord.size());
    if (!pinsWritten) {
        return false;
    }
    const auto info =
        FileCreationData(0xA001, static_cast<uint16_t>(token_info::kFileSize), {0, 0, 0}, false);
    if (!script.Application(INS_CREATE, 0x02, 0x00, info.data(), info.size())) {
        return false;
    }
    // The serial is read outside Script and counted as one command once it arrives.
    const auto serial = ReadTokenSerial(channel);
    if (!serial) {
        return false;
    }
    script.Count(1);
    // The file is kFileSize bytes; the record fills its start and the rest stays zero.
    std::array<uint8_t, token_info::kFileSize> infoFile{};
    const auto record = BuildTokenInfoRecord(settings, *serial, versionByte);
    std::copy(record.begin(), record.end(), infoFile.begin());
    if (!WriteBinaryChunked(channel, infoFile.data(), infoFile.size())) {
        return false;
    }
    // Counts the same BinaryChunks(kFileSize) commands that PkiCommandCount adds for the
    // information file.
    script.Count(BinaryChunks(token_info::kFileSize));
    // The & 0xFFFF keeps only the low 16 bits. RunFormat refuses sizes above MAX_AREA_SIZE
    // beforehand, while the information record keeps the full 32-bit value.
    const auto publicFile = FileCreationData(
        0xA002, static_cast<uint16_t>(settings.publicAreaSize & 0xFFFF), {0, 0, 0}, false);
    if (!script.Application(INS_CREATE, 0x02, 0x00, publicFile.data(), publicFile.size())) {
        return false;
    }
    const auto privateFile = FileCreationData(
        0xA003, static_cast<uint16_t>(settings.privateAreaSize & 0xFFFF), {0, 0, 0}, true);
    return script.Application(INS_CREATE, 0x02, 0x00, privateFile.data(), privateFile.size());
}

}  // namespace

// The MD5 of the PIN text, with every 0xFF byte of the digest turned into 0xFE and all other bytes
// unchanged. A failed hash passes through as nullopt.
std::optional<std::array<uint8_t, 16>> HashPin(std::string_view pin) {
    auto digest = Md5Digest(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
    if (digest) {
        std::replace(digest->begin(), digest->end(), uint8_t{0xFF}, uint8_t{0xFE});
    }
    return digest;
}

std::array<uint8_t, token_info::kRecordSize> BuildTokenInfoRecord(
    const EngineSettings& settings, const std::array<uint8_t, 8>& serial, uint8_t versionByte) {
    using namespace token_info;
    std::array<uint8_t, kRecordSize> record{};
    uint8_t* const at = record.data();
    std::memcpy(at + kMagicOffset, "KLFS", kMagicLength);
    at[kFormatVersionOffset] = 1;
    at[kFormatVersionOffset + 1] = 0;
    static_assert(kCustomerLength == sizeof(settings.customerNumber));
    std::copy(settings.customerNumber.begin(), settings.customerNumber.end(), at + kCustomerOffset);
    static_assert(kLabelLength == LABEL_MAX);
    // The label is cut to kLabelLength and padded with spaces, so an empty label gives all spaces.
    const std::string_view label = Text(settings.label).substr(0, kLabelLength);
    std::fill_n(at + kLabelOffset, kLabelLength, ' ');
    std::copy(label.begin(), label.end(), at + kLabelOffset);
    static constexpr std::string_view kProduct = "Kovra7100Auto";
    static_assert(kProduct.size() <= kProductLength);
    // The fixed product text is left-aligned and space-padded to kProductLength.
    std::fill_n(at + kProductOffset, kProductLength, ' ');
    std::copy(kProduct.begin(), kProduct.end(), at + kProductOffset);
    static_assert(kSerialLength == 2 * sizeof(serial));
    // The serial is written as uppercase hex, two characters per byte: 8 bytes give 16 characters,
    // and byte 0x0A gives "0A". Each snprintf gets size 3 for its terminator, and the final
    // terminator falls outside the kSerialLength bytes copied.
    char hex[kSerialLength + 1] = {};
    for (size_t i = 0; i < serial.size(); ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", serial[i]);
    }
    std::memcpy(at + kSerialOffset, hex, kSerialLength);
    PutLe32(at + kFixedNumbersOffset, 0);
    PutLe32(at + kFixedNumbersOffset + 4, 16);
    PutLe32(at + kFixedNumbersOffset + 8, 4);
    PutLe32(at + kPublicSizeOffset, settings.publicAreaSize);
    PutLe32(at + kPrivateSizeOffset, settings.privateAreaSize);
    at[kFixedBytesOffset] = 60;
    at[kFixedBytesOffset + 1] = 30;
    at[kKeyPairCountOffset] = settings.keyPairCount;
    at[kSecondKeyPairCountOffset] = settings.keyPairCount2;
    // The version byte's nibbles become major and minor and are written at both offsets: 0x12
    // gives 1 and 2, and 0 gives 1 and 0.
    const uint8_t major = versionByte == 0 ? 1 : versionByte >> 4;
    const uint8_t minor = versionByte == 0 ? 0 : versionByte & 0x0F;
    for (const size_t offset : {kCosVersionOffset, kCosVersionCopyOffset}) {
        at[offset] = major;
        at[offset + 1] = minor;
    }
    return record;
}

uint64_t PkiCommandCount(const EngineSettings& settings) {
    // Must match what RunScript counts on its success path: 13 fixed commands, 2 per key slot, and
    // the information file's chunks. For example, 3 key pairs give 13 + 6 plus the chunks.
    return kFixedScriptCommands + 2 * KeySlots(settings) + BinaryChunks(token_info::kFileSize);
}

bool PkiInitialize(transport::TokenChannel& channel, uint8_t versionByte,
                   const EngineSettings& settings, FormatProgress* progress) {
    Script script(channel, progress, PkiCommandCount(settings));
    return RunScript(script, channel, versionByte, settings);
}

}  // namespace kov::operations
