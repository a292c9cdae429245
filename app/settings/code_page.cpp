/*
 * Converts text between code pages with the detail primitives in two calls each: a size query,
 * then a conversion into a buffer of exactly that size plus one zeroed unit, which is wiped on
 * release. ConvertCodePage passes through UTF-16 on the way from one code page to the other;
 * WideToAnsi does only the second half.
 */
#include "code_page.h"

#include "secure_wipe.h"

namespace kov::config {

std::string WideToAnsi(std::u16string_view text) {
    const int needed = detail::Utf16ToMultiByte(CODE_PAGE_ANSI, text, nullptr, 0);
    // The query returns -1 for an unknown code page, a failed conversion and empty input alike,
    // and each of these gives an empty string.
    if (needed <= 0) {
        return {};
    }
    // One zero byte more than needed, so the result always has a terminator.
    WipedBuffer<char> narrow(static_cast<std::size_t>(needed) + 1);
    if (detail::Utf16ToMultiByte(CODE_PAGE_ANSI, text, narrow.data(),
                                 static_cast<std::size_t>(needed)) != needed) {
        return {};
    }
    return std::string(narrow.data());
}

std::string ConvertCodePage(std::string_view bytes, unsigned from, unsigned to) {
    if (from == to) {
        return std::string(bytes);
    }
    const int units = detail::MultiByteToUtf16(from, bytes, nullptr, 0);
    if (units <= 0) {
        return {};
    }
    // The UTF-16 buffer gets the same extra zero unit, which wideText below leaves out.
    WipedBuffer<char16_t> wide(static_cast<std::size_t>(units) + 1);
    if (detail::MultiByteToUtf16(from, bytes, wide.data(), static_cast<std::size_t>(units)) !=
        units) {
        return {};
    }
    const std::u16string_view wideText(wide.data(), static_cast<std::size_t>(units));
    // The second query is made on the converted UTF-16 text, not on the original bytes.
    const int needed = detail::Utf16ToMultiByte(to, wideText, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    WipedBuffer<char> narrow(static_cast<std::size_t>(needed) + 1);
    if (detail::Utf16ToMultiByte(to, wideText, narrow.data(), static_cast<std::size_t>(needed)) !=
        needed) {
        return {};
    }
    return std::string(narrow.data());
}

}  // namespace kov::config
