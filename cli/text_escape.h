// Showing byte strings from settings and tokens safely on a terminal or in JSON.
#pragma once

#include <string>
#include <string_view>

namespace kov::cli {

// The bytes as valid UTF-8: well-formed UTF-8 sequences are kept, every other byte
// becomes the four characters "\xNN" (upper-case hex). With escapeControls, the control
// bytes 0x00-0x1F and 0x7F are written the same way, so CR, LF and TAB inside a value
// stay visible on a terminal.
std::string EscapeBytes(std::string_view bytes, bool escapeControls);

}  // namespace kov::cli
