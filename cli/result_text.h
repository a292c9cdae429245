// The words kovctl prints for the engine's results and the batch runner's status texts
// (English; the GUI's string table is a Qt resource and stays with the GUI).
#pragma once

namespace kov::cli {

// "Success", "Failed", "ImageFileError", "ImageUpdateFailed", "PkiInitFailed", or
// "Unknown" for any other value.
const char* FormatResultName(int result);

// The English text of a status or message id the batch runner shows (107, 113, 114,
// 123, 126, 128, 129, 132, 1049, 1050, 1051); nullptr for any other id.
const char* StatusText(int stringId);

}  // namespace kov::cli
