// Code-page conversion on POSIX systems with iconv. Code page 0 is the character set of the
// process locale (nl_langinfo(CODESET)); the program selects that locale in main.
// Invalid input becomes U+FFFD and unrepresentable characters '?', as on Windows.
#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "code_page.h"
#include "secure_wipe.h"

namespace kov::config::detail {
namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

std::string CharsetOf(unsigned codePage) {
    if (codePage == CODE_PAGE_ANSI) {
        return nl_langinfo(CODESET);
    }
    if (codePage == CODE_PAGE_UTF8) {
        return "UTF-8";
    }
    return "CP" + std::to_string(codePage);
}

// An iconv descriptor that is closed when it goes out of scope.
class Converter {
  public:
    Converter(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (valid()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// Collects output bytes either into the caller's buffer or, for a size query, into a small
// scratch area that is wiped after every use.
class Sink {
  public:
    Sink(char* out, std::size_t capacityBytes) : out_(out), capacity_(capacityBytes) {}
    ~Sink() { SecureWipe(scratch_, sizeof(scratch_)); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Where iconv may write next, and how much room there is.
    char* cursor() { return out_ == nullptr ? scratch_ : out_ + written_; }
    std::size_t room() const { return out_ == nullptr ? sizeof(scratch_) : capacity_ - written_; }
    // Records that `count` bytes were written at cursor(). For a size query the scratch
    // area is reused from its start.
    void advance(std::size_t count) {
        written_ += count;
        if (out_ == nullptr) {
            SecureWipe(scratch_, count);
        }
    }
    // false when the caller's buffer is full.
    bool put(const char* bytes, std::size_t count) {
        if (out_ != nullptr && room() < count) {
            return false;
        }
        if (out_ != nullptr) {
            std::memcpy(cursor(), bytes, count);
        }
        written_ += count;
        return true;
    }
    bool counting() const { return out_ == nullptr; }
    std::size_t written() const { return written_; }

  private:
    char* out_;
    std::size_t capacity_;
    std::size_t written_ = 0;
    char scratch_[256] = {};
};

// Converts `in` with cd into sink. On an invalid or unrepresentable input sequence,
// `skip(in, left)` tells how many input bytes to drop and `replacement` is written instead.
// Returns false when the output does not fit the caller's buffer or iconv fails otherwise.
template <typename SkipFn>
bool Run(iconv_t cd, const char* in, std::size_t inBytes, Sink& sink, std::string_view replacement,
         SkipFn skip) {
    char* inPtr = const_cast<char*>(in);
    std::size_t inLeft = inBytes;
    bool flushing = false;
    for (;;) {
        char* outPtr = sink.cursor();
        std::size_t outLeft = sink.room();
        const std::size_t before = outLeft;
        const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                       : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        sink.advance(before - outLeft);
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing) {
                return true;
            }
            flushing = true;  // emit any shift sequence that ends the output
            continue;
        }
        if (errno == E2BIG) {
            if (!sink.counting()) {
                return false;
            }
            continue;
        }
        if (errno == EILSEQ || errno == EINVAL) {
            const std::size_t drop = std::min(inLeft, skip(inPtr, inLeft));
            inPtr += drop;
            inLeft -= drop;
            if (!sink.put(replacement.data(), replacement.size())) {
                return false;
            }
            continue;
        }
        return false;
    }
}

int ToCount(std::size_t n) {
    return n == 0 || n > INT_MAX ? -1 : static_cast<int>(n);
}

}  // namespace

int MultiByteToUtf16(unsigned codePage, std::string_view bytes, char16_t* out,
                     std::size_t capacity) {
    if (bytes.empty()) {
        return -1;
    }
    Converter cd(kUtf16, CharsetOf(codePage));
    if (!cd.valid()) {
        return -1;
    }
    Sink sink(reinterpret_cast<char*>(out), capacity * sizeof(char16_t));
    const char16_t replacementUnit = u'\uFFFD';
    const std::string_view replacement(reinterpret_cast<const char*>(&replacementUnit),
                                       sizeof(replacementUnit));
    // One bad byte at a time is replaced, as the Windows conversion does.
    const bool ok = Run(cd.get(), bytes.data(), bytes.size(), sink, replacement,
                        [](const char*, std::size_t) { return std::size_t{1}; });
    return ok ? ToCount(sink.written() / sizeof(char16_t)) : -1;
}

int Utf16ToMultiByte(unsigned codePage, std::u16string_view text, char* out, std::size_t capacity) {
    if (text.empty()) {
        return -1;
    }
    Converter cd(CharsetOf(codePage), kUtf16);
    if (!cd.valid()) {
        return -1;
    }
    Sink sink(out, capacity);
    // A character the target cannot hold is one unit, or two for a surrogate pair.
    const auto skip = [](const char* at, std::size_t left) {
        char16_t first = 0;
        char16_t second = 0;
        std::memcpy(&first, at, sizeof(first));
        if (left >= 2 * sizeof(char16_t) && first >= 0xD800 && first <= 0xDBFF) {
            std::memcpy(&second, at + sizeof(char16_t), sizeof(second));
            if (second >= 0xDC00 && second <= 0xDFFF) {
                return 2 * sizeof(char16_t);
            }
        }
        return sizeof(char16_t);
    };
    const bool ok = Run(cd.get(), reinterpret_cast<const char*>(text.data()),
                        text.size() * sizeof(char16_t), sink, "?", skip);
    return ok ? ToCount(sink.written()) : -1;
}

}  // namespace kov::config::detail
