// The tokens the device manager knows: an ordered map from token name to device path and
// handle, and the naming rule.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kovinit.h"

namespace kov::devices {

// The only token kind: a USB CD-ROM drive carrying the token's hardware identifier.
inline constexpr uint32_t TOKEN_KIND_CDROM = 4;
// Longest token name ("KX %04x VSCR %d" with any kind and number fits).
inline constexpr size_t MAX_TOKEN_NAME = 32;

// The name "KX %04x VSCR %d" of a token of that kind and number.
std::string TokenName(uint32_t kind, uint32_t number);

struct TokenEntry {
    std::string devicePath;                 // as discovered, or lower-cased for an arrival
    KovHandle handle = KOV_INVALID_HANDLE;  // KOV_INVALID_HANDLE while not open
};

// Entries ordered by ascending byte-wise comparison of their names (std::string compares
// characters as unsigned bytes), so "KX 0004 VSCR 10" sorts before "KX 0004 VSCR 2".
class TokenList {
  public:
    using Map = std::map<std::string, TokenEntry>;

    const Map& Entries() const { return entries_; }
    bool Empty() const { return entries_.empty(); }

    // Adds a token under a fresh name and returns the name. The number is the smallest
    // n >= entry count + 1 whose name is not in the list, so a name still in use after a
    // removal is never handed out twice.
    std::string Add(uint32_t kind, TokenEntry entry);

    // The entry of that name, or nullptr.
    TokenEntry* Find(const std::string& name);
    // The first entry, in list order, whose path equals devicePath ignoring ASCII case.
    Map::iterator FindByPath(const std::string& devicePath);
    // The first entry, in list order, that holds handle.
    TokenEntry* FindByHandle(KovHandle handle);

    Map::iterator End() { return entries_.end(); }
    void Erase(Map::iterator it) { entries_.erase(it); }
    void Clear() { entries_.clear(); }
    Map& MutableEntries() { return entries_; }

  private:
    Map entries_;
};

}  // namespace kov::devices
