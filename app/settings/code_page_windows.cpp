// Code-page conversion on Windows: the system's own conversion functions. Code page 0 is
// CP_ACP (the active ANSI code page) and 65001 is CP_UTF8, so the ids pass through as
// they are.
#include <windows.h>

#include <climits>

#include "code_page.h"

namespace kov::config::detail {

int MultiByteToUtf16(unsigned codePage, std::string_view bytes, char16_t* out,
                     std::size_t capacity) {
    if (bytes.empty() || bytes.size() > INT_MAX || capacity > INT_MAX) {
        return -1;
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16");
    const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                        reinterpret_cast<wchar_t*>(out),
                                        out == nullptr ? 0 : static_cast<int>(capacity));
    return n > 0 ? n : -1;
}

int Utf16ToMultiByte(unsigned codePage, std::u16string_view text, char* out, std::size_t capacity) {
    if (text.empty() || text.size() > INT_MAX || capacity > INT_MAX) {
        return -1;
    }
    const int n = ::WideCharToMultiByte(
        codePage, 0, reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()),
        out, out == nullptr ? 0 : static_cast<int>(capacity), nullptr, nullptr);
    return n > 0 ? n : -1;
}

}  // namespace kov::config::detail
