#include "transport/apdu.h"

#include <algorithm>
#include <cstring>

#include "transport/des.h"

namespace kov::transport {
namespace {

constexpr uint32_t CHALLENGE_LENGTH = 8;
constexpr uint32_t MAC_LENGTH = 4;
constexpr uint32_t HEADER_LENGTH = 4;

uint32_t FieldSize(uint32_t value) {
    return value == 0 ? 0 : (value <= 0xFF ? 1 : 3);
}

// Writes a short (one byte) or long (three bytes, most significant first) length field.
uint8_t* WriteField(uint8_t* out, uint32_t value) {
    if (value > 0xFF) {
        *out++ = static_cast<uint8_t>(value >> 16);
        *out++ = static_cast<uint8_t>(value >> 8);
    }
    if (value != 0) {
        *out++ = static_cast<uint8_t>(value);
    }
    return out;
}

bool BuildPlain(const ApduCommand& command, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    const uint64_t needed = std::max<uint64_t>(
        uint64_t{HEADER_LENGTH} + FieldSize(command.Lc) + command.Lc + FieldSize(command.Le),
        HEADER_LENGTH + 1);
    if (needed > capacity) {
        return false;
    }
    uint8_t* out = WriteField(buffer + HEADER_LENGTH, command.Lc);
    if (command.Lc != 0) {
        std::memcpy(out, command.data, command.Lc);
        out += command.Lc;
    }
    WriteField(out, command.Le);
    // A bare header goes out with a zero fifth byte (the buffer was cleared).
    *length = static_cast<uint32_t>(needed);
    return true;
}

// MACs the first securedLength + 1 bytes (header, L', body) with the challenge as the
// initial value and appends the MAC.
bool AppendMac(uint8_t* buffer, uint32_t securedLength, const uint8_t* key, uint32_t keyLength,
               const uint8_t* challenge, uint32_t* length) {
    const uint32_t covered = securedLength + 1;
    uint8_t mac[MAC_LENGTH];
    const bool ok = keyLength == 8 ? DesMac(key, challenge, buffer, mac, covered)
                                   : Des3Mac(key, challenge, buffer, mac, covered);
    if (!ok) {
        return false;
    }
    std::memcpy(buffer + covered, mac, MAC_LENGTH);
    *length = covered + MAC_LENGTH;
    return true;
}

// Secured modes send no Le: the token returns what it has. Le is therefore not laid out
// at all (with no data it would otherwise land on the length byte and corrupt it).
bool BuildMac(const ApduCommand& command, uint8_t* buffer, uint32_t capacity, const uint8_t* key,
              uint32_t keyLength, const uint8_t* challenge, uint32_t* length) {
    const uint64_t securedLength = uint64_t{command.Lc} + MAC_LENGTH;
    // L' must fit its byte and the MAC input (header, L', data) its padded limit.
    if (securedLength > 0xFF || (securedLength + 1) / 8 * 8 + 8 > DES_MAC_MAX_INPUT ||
        securedLength + 1 + MAC_LENGTH > capacity) {
        return false;
    }
    buffer[HEADER_LENGTH] = static_cast<uint8_t>(securedLength);
    if (command.Lc != 0) {
        std::memcpy(buffer + HEADER_LENGTH + 1, command.data, command.Lc);
    }
    return AppendMac(buffer, static_cast<uint32_t>(securedLength), key, keyLength, challenge,
                     length);
}

bool BuildEncMac(const ApduCommand& command, uint8_t* buffer, uint32_t capacity, const uint8_t* key,
                 uint32_t keyLength, const uint8_t* challenge, uint32_t* length) {
    const uint64_t plainLength = uint64_t{command.Lc} + 1;  // Lc byte and data
    // When Lc + 1 is already a multiple of 8 the cipher adds no pad, yet L' still counts
    // a whole pad block: the MAC and the command then carry 8 zero bytes after the
    // cryptogram. Tokens in the field were built against exactly this layout and verify
    // their MAC over it, so it is kept rather than sized from the cryptogram.
    const uint64_t securedLength = uint64_t{command.Lc} + 13 - plainLength % 8;
    const uint64_t cipherLimit = keyLength == 8 ? DES_ECB_MAX_INPUT : DES_MAC_MAX_INPUT;
    if (plainLength > cipherLimit || securedLength > 0xFF ||
        (securedLength + 1) / 8 * 8 + 8 > DES_MAC_MAX_INPUT ||
        securedLength + 1 + MAC_LENGTH > capacity) {
        return false;
    }
    uint8_t plain[DES_MAC_MAX_INPUT] = {};
    plain[0] = static_cast<uint8_t>(command.Lc);
    if (command.Lc != 0) {
        std::memcpy(plain + 1, command.data, command.Lc);
    }
    const auto plainSize = static_cast<uint32_t>(plainLength);
    const uint32_t encrypted =
        keyLength == 8 ? DesEcbEncrypt(buffer + HEADER_LENGTH + 1, plain, plainSize, key)
                       : Des3EcbEncrypt(buffer + HEADER_LENGTH + 1, plain, plainSize, key);
    if (encrypted == 0) {
        return false;
    }
    buffer[HEADER_LENGTH] = static_cast<uint8_t>(securedLength);
    return AppendMac(buffer, static_cast<uint32_t>(securedLength), key, keyLength, challenge,
                     length);
}

}  // namespace

uint16_t SendApdu(TokenChannel& channel, const uint8_t* command, uint32_t commandLength,
                  uint8_t* data, uint32_t* dataLength) {
    uint8_t reply[APDU_BUFFER_SIZE];
    uint32_t replyLength = sizeof(reply);
    if (!channel.LockedExchange(command, commandLength, reply, &replyLength).Ok() ||
        replyLength < 2 || replyLength > sizeof(reply)) {
        return SW_EXCHANGE_FAILED;
    }
    const uint32_t dataBytes = replyLength - 2;
    const auto sw = static_cast<uint16_t>((reply[dataBytes] << 8) | reply[dataBytes + 1]);
    if (dataLength != nullptr) {
        const uint32_t capacity = *dataLength;
        *dataLength = dataBytes;
        if (data != nullptr) {
            if (capacity < dataBytes) {
                return SW_BUFFER_TOO_SMALL;
            }
            std::memcpy(data, reply, dataBytes);
        }
    }
    return sw;
}

bool BuildApdu(const ApduCommand& command, uint8_t* buffer, uint32_t* length, const uint8_t* key,
               uint32_t keyLength, const uint8_t* challenge, uint32_t smMode) {
    const uint32_t mode = smMode & 0xFF;
    const uint32_t keyBytes = keyLength & 0xFF;
    if (buffer == nullptr || length == nullptr || mode > SM_ENC_MAC ||
        (command.Lc != 0 && command.data == nullptr)) {
        return false;
    }
    if (mode != SM_PLAIN &&
        ((keyBytes != 8 && keyBytes != 16) || key == nullptr || challenge == nullptr)) {
        return false;
    }
    const uint32_t capacity = *length;
    if (capacity < HEADER_LENGTH + 1) {
        return false;
    }
    std::memset(buffer, 0, capacity);
    buffer[0] = static_cast<uint8_t>(command.CLA);
    buffer[1] = static_cast<uint8_t>(command.INS);
    buffer[2] = static_cast<uint8_t>(command.P1);
    buffer[3] = static_cast<uint8_t>(command.P2);
    switch (mode) {
        case SM_PLAIN:
            return BuildPlain(command, buffer, capacity, length);
        case SM_MAC:
            return BuildMac(command, buffer, capacity, key, keyBytes, challenge, length);
        default:
            return BuildEncMac(command, buffer, capacity, key, keyBytes, challenge, length);
    }
}

uint16_t TransmitApdu(TokenChannel& channel, const ApduCommand& command, uint8_t* response,
                      uint32_t* responseLength, const uint8_t* key, uint32_t keyLength,
                      uint32_t smMode) {
    uint8_t challenge[CHALLENGE_LENGTH] = {};
    if (key != nullptr && (keyLength & 0xFF) != 0 && (smMode & 0xFF) != SM_PLAIN) {
        static constexpr uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, CHALLENGE_LENGTH};
        uint32_t challengeLength = sizeof(challenge);
        if (SendApdu(channel, kGetChallenge, sizeof(kGetChallenge), challenge, &challengeLength) !=
            SW_SUCCESS) {
            return 0;
        }
    }
    // BuildApdu clears the capacity it is given, and only the encoded command is sent. The
    // longest encoding of a command is Lc + 18 bytes (header, three-byte Lc and Le fields,
    // or L', MAC and a whole pad block), so offering no more than that spares clearing
    // the rest of the 4 KiB buffer for every command, with the same bytes and the same
    // refusals.
    uint8_t buffer[APDU_BUFFER_SIZE];
    uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(sizeof(buffer), uint64_t{command.Lc} + 18));
    if (!BuildApdu(command, buffer, &length, key, keyLength, challenge, smMode)) {
        return 0;
    }
    return SendApdu(channel, buffer, length, response, responseLength);
}

}  // namespace kov::transport
