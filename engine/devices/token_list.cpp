#include "token_list.h"

#include <algorithm>
#include <cstdio>

namespace kov::devices {

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string TokenName(uint32_t kind, uint32_t number) {
    char name[MAX_TOKEN_NAME + 1];
    const int n = std::snprintf(name, sizeof(name), "KX %04x VSCR %u", static_cast<unsigned>(kind),
                                static_cast<unsigned>(number));
    return std::string(name, static_cast<size_t>(std::clamp(n, 0, int{MAX_TOKEN_NAME})));
}

std::string TokenList::Add(uint32_t kind, TokenEntry entry) {
    auto number = static_cast<uint32_t>(entries_.size() + 1);
    std::string name = TokenName(kind, number);
    while (entries_.count(name) != 0) {
        name = TokenName(kind, ++number);
    }
    entries_.emplace(name, std::move(entry));
    return name;
}

TokenEntry* TokenList::Find(const std::string& name) {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

TokenList::Map::iterator TokenList::FindByPath(const std::string& devicePath) {
    // Device paths name the same device in any letter case (Windows reports them so, and
    // arrivals are lower-cased while discovery keeps the platform's spelling): comparing
    // byte for byte would never match the removal of a token found at discovery whose path
    // holds capitals, nor spot its duplicate arrival.
    const auto sameIgnoringAsciiCase = [&](const std::string& stored) {
        return std::equal(stored.begin(), stored.end(), devicePath.begin(), devicePath.end(),
                          [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
    };
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return sameIgnoringAsciiCase(entry.second.devicePath);
    });
}

TokenEntry* TokenList::FindByHandle(KovHandle handle) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& entry) { return entry.second.handle == handle; });
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kov::devices
