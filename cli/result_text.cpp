#include "result_text.h"

#include "batch_presenter.h"
#include "kovinit.h"
#include "token_info_reader.h"

namespace kov::cli {

const char* FormatResultName(int result) {
    switch (result) {
        case ::Success:
            return "Success";
        case ::Failed:
            return "Failed";
        case ::ImageFileError:
            return "ImageFileError";
        case ::ImageUpdateFailed:
            return "ImageUpdateFailed";
        case ::PkiInitFailed:
            return "PkiInitFailed";
        default:
            return "Unknown";
    }
}

const char* StatusText(int stringId) {
    switch (stringId) {
        case batch::IDS_INSERT_AND_START:
            return "Please insert USBKey and click \"Start\" button to continue";
        case batch::IDS_ATTACH_USBKEY:
            return "Please attach USBKey";
        case batch::IDS_SUCCESS_PKI:
            return "Successful, Please remove and insert a new one";
        case batch::IDS_INITIALIZING:
            return "Initializing, please wait...";
        case batch::IDS_CONFIG_FAILED:
            return "Failed to load configuration file or its content is wrong, please check";
        case batch::IDS_SUCCESS_BOTH:
            return "Successful to Initialize and update CDROM, please remove USBKey";
        case batch::IDS_SUCCESS_CDROM:
            return "Successful to update CDROM, please remove USBKey";
        case batch::IDS_INFO_FAILED:
            return "Failed to get USBKey information, please check";
        case batch::IDS_UPDATE_ISO_FAILED:
            return "Update ISO failed";
        case batch::IDS_FORMAT_PKI_FAILED:
            return "Format PKI failed";
        case batch::IDS_INTERNAL_ERROR:
            return "Inter error";
        case batch::IDS_IMAGE_FILE_ERROR:
            return "The image file cannot be read";
        default:
            return nullptr;
    }
}

}  // namespace kov::cli
