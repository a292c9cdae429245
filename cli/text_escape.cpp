/*
 * Turns arbitrary bytes into valid UTF-8 by checking each UTF-8 sequence and writing every
 * rejected byte as \xNN. It also quotes CSV fields, putting an apostrophe before formula-like
 * values.
 */
#include "text_escape.h"

#include <cstdint>

namespace kov::cli {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t Utf8SequenceLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input is rejected, so its lead byte is escaped on its
    // own.
    if (s.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Six payload bits per continuation byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (byte(i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return length;
}

void AppendHex(std::string& out, std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
}

}  // namespace

std::string EscapeBytes(std::string_view bytes, bool escapeControls) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto b = static_cast<std::uint8_t>(bytes.front());
        const std::size_t length = Utf8SequenceLength(bytes);
        // A rejected byte advances the input by one only, so the bytes after it are checked again
        // as new sequences. With escapeControls, a control byte is escaped even though it is valid
        // ASCII.
        if (length == 0 || (escapeControls && (b < 0x20 || b == 0x7F))) {
            AppendHex(out, b);
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string CsvField(std::string value) {
    // The apostrophe goes in before quoting: "-5,3" becomes '-5,3 and is then quoted because of
    // the comma.
    if (!value.empty() &&
        std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
        value.insert(value.begin(), '\'');
    }
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

}  // namespace kov::cli
