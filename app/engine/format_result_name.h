// The names of the engine's format results, as the provisioning log and the records store
// them.
#pragma once

namespace kov::batch {

// "Success", "Failed", "ImageFileError", "ImageUpdateFailed", "PkiInitFailed", or
// "Unknown" for any other value.
const char* FormatResultName(int result);

}  // namespace kov::batch
