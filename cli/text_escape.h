// Showing byte strings from settings and tokens safely on a terminal, in JSON or in CSV.
#pragma once

#include <string>
#include <string_view>

namespace kov::cli {

// The bytes as valid UTF-8: well-formed UTF-8 sequences are kept, every other byte
// becomes the four characters "\xNN" (upper-case hex). With escapeControls, the control
// bytes 0x00-0x1F and 0x7F are written the same way, so CR, LF and TAB inside a value
// stay visible on a terminal.
std::string EscapeBytes(std::string_view bytes, bool escapeControls);

// One CSV field (RFC 4180): quoted when it holds a comma, quote, CR or LF, quotes doubled.
// A value a spreadsheet would take for a formula (its first character = + - @, TAB or CR)
// gets an apostrophe in front first, so opening an export never runs what a station name
// or a token's name smuggled in ("=1+2" is written '=1+2).
std::string CsvField(std::string value);

}  // namespace kov::cli
