/*
 * Maps engine result codes to kovctl's fixed English texts and prompts. ResultText gives nullptr
 * for unknown values, which ResultLineText turns into an "Unknown result" line; SuccessPrompt
 * picks its prompt from the operations that ran.
 */
#include "result_text.h"

#include <string>

#include "kovinit.h"

namespace kov::cli {

const char* ResultText(int result) {
    switch (result) {
        case ::Success:
            return "Success";
        case ::Failed:
            return "Inter error";
        case ::ImageUpdateFailed:
            return "Update ISO failed";
        case ::PkiInitFailed:
            return "Format PKI failed";
        case ::ImageFileError:
            return "The image file cannot be read";
        default:
            return nullptr;
    }
}

std::string ResultLineText(int result) {
    if (const char* text = ResultText(result)) {
        return text;
    }
    // For example, -3 gives "Unknown result -3 (not counted)".
    return "Unknown result " + std::to_string(result) + " (not counted)";
}

const char* SuccessPrompt(const batch::BatchOperations& operations) {
    if (operations.pkiInitialize && operations.updateCdrom) {
        return "Successful to Initialize and update CDROM, please remove USBKey";
    }
    // When neither operation is set, the CD-ROM prompt is returned.
    return operations.pkiInitialize ? "Successful, Please remove and insert a new one"
                                    : "Successful to update CDROM, please remove USBKey";
}

}  // namespace kov::cli
