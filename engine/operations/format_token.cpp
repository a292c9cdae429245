/*
 * Runs a token format in a fixed order, and the first step that fails ends it with its status. The
 * reset's answer gives the COS version byte, and the customer number is cleared. The CD-ROM image
 * is then optionally rewritten, sector by sector or as a signed update depending on that version,
 * and the PKI script optionally runs last.
 */
#include "format_token.h"

#include <string>

#include "image_update.h"
#include "pki_initialize.h"
#include "token_commands.h"

namespace kov::operations {

int CosVersionNumber(uint8_t versionByte) {
    const std::string text = std::to_string(versionByte >> 4) + std::to_string(versionByte & 0x0F);
    return std::stoi(text);
}

OperationStatus RunFormat(transport::TokenChannel& channel, const EngineSettings& settings,
                          bool updateCdrom, bool pkiInitialize, const FormatHooks& hooks) {
    // The limits are checked before the reset, so refused settings send nothing to the token.
    if (pkiInitialize &&
        (settings.publicAreaSize > MAX_AREA_SIZE || settings.privateAreaSize > MAX_AREA_SIZE ||
         settings.soPinRetry > MAX_PIN_RETRY || settings.userPinRetry > MAX_PIN_RETRY)) {
        return OperationStatus::PkiInitFailed;
    }
    ReportProgress(hooks.progress, FormatPhase::Reset, 0, 1);
    static constexpr uint8_t kResetToken[5] = {0x57, 0x52, 0x53, 0x54, 0x00};
    uint8_t answer[100] = {};
    // On the way in this is the buffer's capacity; on the way out it is the answer's length, which
    // must be exactly RESET_ANSWER_LENGTH.
    uint32_t answerLength = sizeof(answer);
    if (!channel.Exchange(kResetToken, sizeof(kResetToken), answer, &answerLength).Ok() ||
        answerLength != RESET_ANSWER_LENGTH) {
        return OperationStatus::Failed;
    }
    const uint8_t versionByte = answer[7];
    const int version = CosVersionNumber(versionByte);

    if (!SetCustomerNumber(channel, {0, 0, 0, 0})) {
        return OperationStatus::Failed;
    }
    ReportProgress(hooks.progress, FormatPhase::Reset, 1, 1);
    if (updateCdrom) {
        const std::string image(Text(settings.isoPath));
        // Example: version byte 0x12 gives 12, which is below 13, so the sector-by-sector write is
        // used; 0x13 gives 13, so the signed update is used.
        if (version < SIGNED_UPDATE_MIN_VERSION) {
            const OperationStatus result = WriteImageUnsigned(channel, image, hooks);
            if (result != OperationStatus::Ok) {
                return result;
            }
        } else if (!WriteImageSigned(channel, image, std::string(Text(settings.sigPath)), hooks)) {
            return OperationStatus::ImageUpdateFailed;
        }
    }
    if (pkiInitialize && !PkiInitialize(channel, versionByte, settings, hooks.progress)) {
        return OperationStatus::PkiInitFailed;
    }
    return OperationStatus::Ok;
}

}  // namespace kov::operations
