// The INI store: turns the image of a settings file into sections of key/value byte
// strings and answers lookups on them. It knows nothing of the keys the tool uses.
//
// Text format, in short: an optional UTF-8 or UTF-16LE byte-order mark (the text is then
// converted to the ANSI code page, see code_page.h; UTF-16BE is refused); lines split at
// CR LF, or at LF when no CR LF is left; ';' or '#' first starts a comment; "[name]" opens
// a section (name kept exactly, text after the last ']' dropped); "key=value" adds a pair
// (key trimmed of space, TAB and CR; value untrimmed, escapes \r \n \t decoded, doubled
// backslashes protect them, runs of backslashes become one); other lines are ignored.
// A load fails on an empty section name, a '[' line without ']', a pair before the first
// section, and a key given twice in one section.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kov::config {

// What GetValue returns for a key the section does not have. A value that is this very
// text cannot be told apart from a missing key.
inline constexpr const char* INI_VALUE_MISSING = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

enum class TextEncoding { Utf8 = 2, Utf16LE = 5, Utf16BE = 6, Ansi = 7 };

enum class IniLineKind { Section = 1, KeyValue = 2, Comment = 3, NoEquals = 4 };

// TrimChars flags.
inline constexpr int TRIM_LEFT = 1;
inline constexpr int TRIM_RIGHT = 2;

// One section: an ordered map of byte-string keys (case-sensitive, may be empty) to values
// (may be empty, may hold any byte but NUL).
class CIniSection {
  public:
    explicit CIniSection(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }
    // A copy of the value, or INI_VALUE_MISSING when the key is absent.
    std::string GetValue(const std::string& key) const;
    // Adds the pair; false (and the section unchanged) when the key is already there.
    bool AddValue(const std::string& key, const std::string& value);
    // The keys of the section, in byte order.
    std::vector<std::string> Keys() const;

  private:
    std::string name_;
    std::map<std::string, std::string> values_;
};

// Why the last load failed, for operators. line is 1-based (0 when no line is concerned).
struct IniLoadError {
    std::string reason;
    std::size_t line = 0;
};

class CIniFile {
  public:
    // Loads a file image: detects the encoding from its first bytes, converts the text to
    // the ANSI code page and parses it. The text ends at the first zero byte (zero 16-bit
    // unit for UTF-16) or after `size` bytes, whichever comes first; nothing beyond `size`
    // is read. Returns false for UTF-16BE text and for a text that is empty after the mark
    // and the conversion (the store is then untouched), or when ParseText fails.
    bool LoadFromBuffer(const void* data, std::size_t size);
    // Replaces the content by the sections of an ANSI text. On failure the sections and
    // keys read before the failing line stay.
    bool ParseText(const std::string& text);
    // The section of exactly that name, or nullptr. Valid until the next Clear, load or
    // the store's destruction.
    const CIniSection* GetSection(const std::string& name) const;
    void Clear();
    // Why the last LoadFromBuffer or ParseText returned false (empty reason after success).
    const IniLoadError& LastError() const { return lastError_; }

  private:
    CIniSection* GetOrAddSection(const std::string& name);
    bool ParseLine(const std::string& line, CIniSection*& current, std::size_t lineNumber);

    std::map<std::string, CIniSection> sections_;
    IniLoadError lastError_;
};

// --- the store's building blocks, exposed for their tests ------------------------------

// Looks at the first min(size, 6) bytes only.
TextEncoding DetectTextEncoding(const void* data, std::size_t size);

struct IniLine {
    IniLineKind kind = IniLineKind::NoEquals;
    std::string name;    // section name (Section) or key (KeyValue)
    std::string value;   // decoded value (KeyValue)
    bool closed = true;  // Section only: false when the header has no ']' (name then empty)
};
IniLine ClassifyLine(const std::string& line);

// Removes space, TAB and CR before the first (TRIM_LEFT) and after the last (TRIM_RIGHT)
// other character; a string made only of these characters is left unchanged.
std::string TrimChars(std::string text, int flags);

// Replaces the first occurrence of pattern, then searches again from the start, until
// none is left. An empty string or an empty pattern is returned unchanged.
std::string ReplaceAll(std::string text, std::string_view pattern, std::string_view replacement);

// The ten replacement steps that decode a value's escape sequences.
std::string DecodeEscapes(std::string value);

}  // namespace kov::config
