/*
 * Parses a settings file image into CIniFile's map of CIniSection objects. LoadFromBuffer picks
 * the encoding from the byte-order mark, brings the text into one ANSI std::string and passes it
 * to ParseText. ParseText cuts the text into lines, ClassifyLine sorts each line and decodes its
 * value, and ParseLine applies the result to the section opened by the latest header. Each
 * intermediate copy of the text is wiped when its scope ends.
 */
#include "ini_file.h"

#include <cstring>
#include <utility>

#include "code_page.h"
#include "secure_wipe.h"

namespace kov::config {
namespace {

constexpr std::string_view kTrimSet = " \t\r";

// Wipes a string's whole allocation when the scope ends (the text may hold PINs).
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    // Capacity rather than size, so bytes left by an earlier, longer content of the same buffer
    // are cleared too.
    ~WipeOnExit() { SecureWipe(text_.data(), text_.capacity()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& text_;
};

std::string LineReason(const std::string& what, std::size_t line) {
    return what + " on line " + std::to_string(line);
}

}  // namespace

// --- CIniSection --------------------------------------------------------------------------

std::string CIniSection::GetValue(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string(INI_VALUE_MISSING) : it->second;
}

std::vector<std::string> CIniSection::Keys() const {
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (const auto& entry : values_) {
        keys.push_back(entry.first);
    }
    return keys;
}

bool CIniSection::AddValue(const std::string& key, const std::string& value) {
    // emplace leaves an existing pair untouched and reports false, which ParseLine turns into the
    // duplicate-key error.
    return values_.emplace(key, value).second;
}

// --- building blocks ----------------------------------------------------------------------

TextEncoding DetectTextEncoding(const void* data, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    // The checks run in this order: FF FE, then FE FF, then EF BB BF. Anything else, including a
    // null pointer or fewer than two bytes, is read as ANSI text with no mark to skip.
    if (b == nullptr || size < 2) {
        return TextEncoding::Ansi;
    }
    if (b[0] == 0xFF && b[1] == 0xFE) {
        return TextEncoding::Utf16LE;
    }
    if (b[0] == 0xFE && b[1] == 0xFF) {
        return TextEncoding::Utf16BE;
    }
    if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        return TextEncoding::Utf8;
    }
    return TextEncoding::Ansi;
}

std::string TrimChars(std::string text, int flags) {
    // first is found before any erase. The right trim runs first so that this index still points
    // at the same byte when the left part is erased.
    const std::size_t first = text.find_first_not_of(kTrimSet);
    if (first == std::string::npos) {
        return text;
    }
    if ((flags & TRIM_RIGHT) != 0) {
        text.erase(text.find_last_not_of(kTrimSet) + 1);
    }
    if ((flags & TRIM_LEFT) != 0) {
        text.erase(0, first);
    }
    return text;
}

std::string ReplaceAll(std::string text, std::string_view pattern, std::string_view replacement) {
    if (text.empty() || pattern.empty()) {
        return text;
    }
    // Searching again from the start finds nothing before the last replacement except an
    // occurrence that overlaps it, so the search resumes pattern.size() - 1 bytes earlier:
    // the same result without rescanning the whole string each time.
    std::size_t from = 0;
    while (text.size() >= pattern.size()) {
        const std::size_t at = text.find(pattern, from);
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, pattern.size(), replacement);
        // Example with the pattern of two backslashes on a run of four: the replacement at 0
        // leaves three, the search resumes at 0, then two are left, then one, so any run collapses
        // to a single backslash.
        from = at >= pattern.size() - 1 ? at - (pattern.size() - 1) : 0;
    }
    return text;
}

std::string DecodeEscapes(std::string value) {
    // 0x01 stands in for a doubled backslash's sequence while its single form is decoded.
    static constexpr std::string_view kHold = "\x01";
    // Example: a value a\nb (backslash, n) becomes a, LF, b. A value with two backslashes before
    // the n is held by the marker through the \n step and restored, and the last step then leaves
    // a literal backslash followed by n.
    static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
        {"\\\\r", kHold}, {"\\r", "\r"}, {kHold, "\\\\r"},  //
        {"\\\\n", kHold}, {"\\n", "\n"}, {kHold, "\\\\n"},  //
        {"\\\\t", kHold}, {"\\t", "\t"}, {kHold, "\\\\t"},  //
        {"\\\\", "\\"},
    };
    for (const auto& [pattern, replacement] : kSteps) {
        value = ReplaceAll(std::move(value), pattern, replacement);
    }
    return value;
}

IniLine ClassifyLine(const std::string& line) {
    IniLine result;
    // Only the left side is trimmed here: a header keeps every byte inside its brackets, and the
    // value after '=' keeps trailing spaces and CR.
    const std::string text = TrimChars(line, TRIM_LEFT);
    if (text.empty()) {
        return result;
    }
    if (text[0] == ';' || text[0] == '#') {
        result.kind = IniLineKind::Comment;
        return result;
    }
    if (text[0] == '[') {
        result.kind = IniLineKind::Section;
        // rfind takes the last ']', so "[a]b]" names the section "a]b", and in "[Format Options] ;
        // x" the text after ']' is dropped.
        const std::size_t close = text.rfind(']');
        if (close == 0 || close == std::string::npos) {
            result.closed = false;  // no name can be had: the load fails like "[]"
            return result;
        }
        result.name = text.substr(1, close - 1);
        return result;
    }
    // The first '=' splits, so in "a=b=c" the key is "a" and the value is "b=c". A line with no
    // '=' keeps the default NoEquals kind, as an empty line does.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return result;
    }
    result.kind = IniLineKind::KeyValue;
    result.name = TrimChars(text.substr(0, equals), TRIM_LEFT | TRIM_RIGHT);
    result.value = DecodeEscapes(text.substr(equals + 1));
    return result;
}

// --- CIniFile -----------------------------------------------------------------------------

void CIniFile::Clear() {
    sections_.clear();
}

const CIniSection* CIniFile::GetSection(const std::string& name) const {
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

CIniSection* CIniFile::GetOrAddSection(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    // try_emplace builds the section only when the name is absent, so a repeated header reopens
    // the existing section and its keys merge. Map nodes never move, so the pointer stays valid
    // across later insertions.
    return &sections_.try_emplace(name, name).first->second;
}

bool CIniFile::ParseLine(const std::string& line, CIniSection*& current, std::size_t lineNumber) {
    IniLine parsed = ClassifyLine(line);
    // The decoded value may be a PIN, so it is wiped once AddValue has copied it into the section.
    WipeOnExit wipeValue(parsed.value);
    switch (parsed.kind) {
        case IniLineKind::Section: {
            CIniSection* section = GetOrAddSection(parsed.name);
            if (section == nullptr) {
                lastError_ = {
                    LineReason(parsed.closed ? "empty section name" : "section header without ']'",
                               lineNumber),
                    lineNumber};
                return false;
            }
            current = section;
            return true;
        }
        case IniLineKind::KeyValue:
            if (current == nullptr) {
                lastError_ = {LineReason("key before the first section", lineNumber), lineNumber};
                return false;
            }
            if (!current->AddValue(parsed.name, parsed.value)) {
                lastError_ = {LineReason("key \"" + parsed.name + "\" given twice in section \"" +
                                             current->Name() + "\"",
                                         lineNumber),
                              lineNumber};
                return false;
            }
            return true;
        case IniLineKind::Comment:
        case IniLineKind::NoEquals:
            return true;
    }
    return true;
}

bool CIniFile::ParseText(const std::string& text) {
    Clear();
    lastError_ = {};
    CIniSection* current = nullptr;
    std::size_t pos = 0;
    std::size_t lineNumber = 0;
    // CR LF pairs are looked for first in the whole remaining text; once none is left,
    // lines end at single LFs.
    bool crlfLeft = true;
    while (pos < text.size()) {
        std::size_t end = std::string::npos;
        std::size_t separator = 0;
        // Example: for "a=1\r\nb=2\nc=3" the first line "a=1" ends at CR LF. The next search finds
        // no CR LF, so "b=2" and "c=3" are split at LF, and the CR LF search is not repeated.
        if (crlfLeft) {
            end = text.find("\r\n", pos);
            separator = 2;
            crlfLeft = end != std::string::npos;
        }
        if (!crlfLeft) {
            end = text.find('\n', pos);
            separator = 1;
        }
        // The last line may lack a terminator. A separator at the very end leaves pos == size, so
        // no empty line is added.
        if (end == std::string::npos) {
            end = text.size();
            separator = 0;
        }
        ++lineNumber;
        std::string line = text.substr(pos, end - pos);
        WipeOnExit wipeLine(line);
        pos = end + separator;
        if (!line.empty() && !ParseLine(line, current, lineNumber)) {
            return false;
        }
    }
    return true;
}

bool CIniFile::LoadFromBuffer(const void* data, std::size_t size) {
    lastError_ = {};
    const char* bytes = static_cast<const char*>(data);
    // A null pointer is read as an empty image, which ends in the "no text" error below.
    if (bytes == nullptr) {
        size = 0;
    }
    std::string text;
    WipeOnExit wipeText(text);
    switch (DetectTextEncoding(data, size)) {
        case TextEncoding::Ansi:
            // Already in the ANSI code page: taken as it is.
            text.assign(bytes, size == 0 ? 0 : strnlen(bytes, size));
            break;
        case TextEncoding::Utf8: {
            // DetectTextEncoding reports Utf8 only for at least three bytes, so size - 3 cannot
            // wrap.
            std::string utf8(bytes + 3, strnlen(bytes + 3, size - 3));
            WipeOnExit wipeUtf8(utf8);
            text = ConvertCodePage(utf8, CODE_PAGE_UTF8, CODE_PAGE_ANSI);
            break;
        }
        case TextEncoding::Utf16LE: {
            std::u16string wide;
            const auto* b = reinterpret_cast<const unsigned char*>(bytes) + 2;
            // Only whole 16-bit units after the mark are read, low byte first. With size 7 the
            // loop takes the units at offsets 0 and 2 and drops the odd last byte.
            for (std::size_t i = 0; i + 1 < size - 2; i += 2) {
                const auto unit = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
                if (unit == 0) {
                    break;
                }
                wide.push_back(unit);
            }
            text = WideToAnsi(wide);
            SecureWipe(wide.data(), wide.capacity() * sizeof(char16_t));
            break;
        }
        case TextEncoding::Utf16BE:
            lastError_ = {"UTF-16 big-endian text is not supported", 0};
            return false;
    }
    if (text.empty()) {
        lastError_ = {"no text (empty, or not convertible to the system code page)", 0};
        return false;
    }
    return ParseText(text);
}

}  // namespace kov::config
