// The words kovctl prints for the engine's results and the batch run's facts (English,
// its own: the GUI's string table is a Qt resource and stays with the GUI).
#pragma once

#include <string>

#include "batch_observer.h"
#include "format_result_name.h"

namespace kov::cli {

using batch::FormatResultName;

// What kovctl prints for a token's result: "Success", or the failure's text ("Inter error",
// "Update ISO failed", "Format PKI failed", "The image file cannot be read"); nullptr
// for a value that is no FormatResult.
const char* ResultText(int result);

// ResultText, or "Unknown result N (not counted)" for a value that is no FormatResult.
std::string ResultLineText(int result);

// The prompt after a token succeeded with these operations (remove it, insert the next).
const char* SuccessPrompt(const batch::BatchOperations& operations);

// The prompt after a failure or a removal.
inline constexpr const char* kAttachPrompt = "Please attach USBKey";

// The prompt after a token already provisioned was skipped.
inline constexpr const char* kRemovePrompt = "Please remove USBKey";

// The settings failed to load or hold a value that does not fit.
inline constexpr const char* kConfigFailedText =
    "Failed to load configuration file or its content is wrong, please check";

// A token's information could not be read (no token, or a command failed).
inline constexpr const char* kInfoFailedText = "Failed to get USBKey information, please check";

}  // namespace kov::cli
