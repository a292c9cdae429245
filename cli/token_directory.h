// kovctl's own view of the tokens on the bus, for `list`, `watch` and `apdu`: the
// platform's CD-ROM drives that pass the engine's token test, named by the engine's
// naming rule. The engine's table has no list function, so kovctl finds the tokens the
// way the engine's Initialize does and names them the way its token list does; the names
// match the engine's as long as both saw the same arrivals and removals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devices/token_list.h"
#include "platform.h"

namespace kov::cli {

struct TokenDevice {
    std::string name;  // "KX 0004 VSCR 1"
    std::string path;  // the platform's device path
};

class TokenDirectory {
  public:
    explicit TokenDirectory(platform::Platform platform) : platform_(platform) {}

    // Adds every token among the platform's first 128 CD-ROM drives, in the platform's
    // order; each is opened for the test and closed again. false when the drive list
    // cannot be had. Blocks for the opens and bus queries.
    bool Scan();
    // A CD-ROM drive arrived: its path is lower-cased as the engine's monitor does; when it
    // is a token not yet listed it is added and its name returned, else nullopt.
    std::optional<std::string> Arrived(const std::string& devicePath);
    // A CD-ROM drive left: the name it had, removed from the list; nullopt when it was none.
    // The path is matched without regard to letter case (the token list's rule), so a token
    // found by Scan under a path with capitals is still recognised when its removal comes
    // lower-cased.
    std::optional<std::string> Removed(const std::string& devicePath);

    // The tokens in the engine's list order (byte-wise by name); the first is the one the
    // engine's OpenFirstDevice opens.
    std::vector<TokenDevice> Tokens() const;

  private:
    bool IsToken(const std::string& devicePath);
    std::optional<std::string> Add(const std::string& devicePath);

    platform::Platform platform_;
    devices::TokenList list_;
};

}  // namespace kov::cli
