// Conversion of settings text between code pages.
//
// Code page 0 is the system's "ANSI" code page: on Windows the active code page, on Linux
// and other POSIX systems the character set of the process locale (nl_langinfo(CODESET)).
// The locale is whatever the program selected: a program that wants the user's character
// set calls setlocale(LC_CTYPE, "") once in main, before any settings are read; without
// that, POSIX programs run in the "C" locale, whose character set is ASCII.
//
// Conversions never fail half-way: input bytes that are not valid in the source code page
// become U+FFFD and characters the target code page cannot represent become '?', as the
// Windows conversion functions do with flags 0. Only a code page the platform does not
// know gives an empty result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kov::config {

inline constexpr unsigned CODE_PAGE_ANSI = 0;
inline constexpr unsigned CODE_PAGE_UTF8 = 65001;

// Converts bytes from code page `from` to code page `to` through UTF-16. Equal code pages
// return the bytes unchanged. An empty result means the platform refused the conversion
// (or the input was empty). The result ends at the first zero byte of the conversion.
// Both intermediate buffers are wiped before they are released.
std::string ConvertCodePage(std::string_view bytes, unsigned from, unsigned to);

// Converts UTF-16 text (native byte order) to the ANSI code page; empty when the platform
// refuses it. Ends at the first zero byte of the conversion.
std::string WideToAnsi(std::u16string_view text);

namespace detail {

// The platform's primitives, shaped like the Windows conversion functions (one
// implementation file per platform). Each returns the number of units the whole input
// converts to, or -1 when the code page is unknown or the conversion cannot be done.
// With out == nullptr nothing is written (a size query); otherwise at most capacity units
// are written, and a conversion that needs more returns -1. No terminator is written.
int MultiByteToUtf16(unsigned codePage, std::string_view bytes, char16_t* out,
                     std::size_t capacity);
int Utf16ToMultiByte(unsigned codePage, std::u16string_view text, char* out, std::size_t capacity);

}  // namespace detail

}  // namespace kov::config
