/*
 * Reads a token's information data with plain commands in a fixed order: select file A001, read it
 * in three chunks straight into out, fetch the customer number, then one information byte for each
 * PIN. Any status word other than the expected ones ends the query with false, leaving out filled
 * up to that point.
 */
#include "token_information.h"

#include <cstring>
#include <initializer_list>

namespace kov::operations {

namespace {

constexpr uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;

uint16_t Plain(transport::TokenChannel& channel, const ApduCommand& command, uint8_t* response,
               uint32_t* length) {
    return transport::TransmitApdu(channel, command, response, length, nullptr, 0, SM_PLAIN);
}

}  // namespace

bool ReadInformation(transport::TokenChannel& channel, TokenInformationBytes* out) {
    // scratch takes the select response and later the customer number; what the select leaves in
    // it is not used.
    uint8_t scratch[100];
    uint32_t length = sizeof(scratch);
    const uint8_t fileId[2] = {INFO_FILE_ID >> 8, INFO_FILE_ID & 0xFF};
    if (Plain(channel, {0x00, 0xA4, 0x00, 0x00, sizeof(fileId), 0, fileId}, scratch, &length) !=
        transport::SW_SUCCESS) {
        return false;
    }
    struct Chunk {
        uint16_t offset;
        uint8_t length;
    };
    // The chunks tile the whole file, bytes 0-231, 232-463 and 464-473, each offset split into P1
    // (high byte) and P2 (low byte).
    static constexpr Chunk kChunks[] = {{0, 232}, {232, 232}, {464, 10}};
    static_assert(464 + 10 == KOV_TOKEN_INFO_FILE_LENGTH);
    std::memset(out->infoFile, 0, sizeof(out->infoFile));
    for (const Chunk& chunk : kChunks) {
        const ApduCommand read{
            0x80,         0xB0,   static_cast<uint32_t>(chunk.offset >> 8), chunk.offset & 0xFFu, 0,
            chunk.length, nullptr};
        uint32_t received = chunk.length;
        if (Plain(channel, read, out->infoFile + chunk.offset, &received) !=
            transport::SW_SUCCESS) {
            return false;
        }
    }

    std::memset(out->customerNumber, 0, sizeof(out->customerNumber));
    length = sizeof(scratch);
    const uint16_t customer =
        Plain(channel, {0x80, 0xFC, 0x02, 0x00, 0, 4, nullptr}, scratch, &length);
    // 0x6D00 is not an error: the token lacks the command, so the customer number stays zeroed and
    // is marked unknown.
    if (customer == SW_INS_NOT_SUPPORTED) {
        out->customerNumberKnown = 0;
    } else if (customer == transport::SW_SUCCESS && length == sizeof(out->customerNumber)) {
        std::memcpy(out->customerNumber, scratch, sizeof(out->customerNumber));
        out->customerNumberKnown = 1;
    } else {
        return false;
    }

    // P2 carries the PIN id; the user PIN is read first, then the SO PIN, and a failure on either
    // ends the query.
    for (const uint8_t pin : {USER_PIN_ID, ADMIN_PIN_ID}) {
        uint8_t pinByte = 0;
        length = sizeof(pinByte);
        if (Plain(channel, {0x80, 0xFC, 0x04, pin, 0, 1, nullptr}, &pinByte, &length) !=
            transport::SW_SUCCESS) {
            return false;
        }
        (pin == USER_PIN_ID ? out->userPinInfo : out->adminPinInfo) = pinByte;
    }
    return true;
}

}  // namespace kov::operations
