/*
 * Maps each of the five format results the engine defines to a fixed name, and any other value to
 * "Unknown"; each name is a string literal, so the pointer never dangles.
 */
#include "format_result_name.h"

#include "kovinit.h"

namespace kov::batch {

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

}  // namespace kov::batch
