// The claims one station holds: a machine-wide claim per token it formats (kept beside
// the token's device lock, under a name of its own), held from the station's first format
// of that token until the token is removed or the station closes, so that no other
// station, in this process or another, formats the token again during that insertion.
// The operating system ends the claims of a station process that dies.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform.h"

namespace kov::station {

// "Global\claim-" and the token's device path as the device lock's name carries it (the
// first 256 characters, lower-cased, backslashes as R): a name apart from the lock's.
std::string TokenClaimName(const std::string& devicePath);

enum class ClaimResult {
    Held,            // this station holds the token's claim (now, or since an earlier format)
    OtherStation,    // another station holds it
    PlatformFailed,  // the claim could not be made: the token is not formatted unclaimed
};

// Not thread-safe: the station calls it under its own mutex.
class TokenClaims {
  public:
    explicit TokenClaims(platform::HostServices& host) : host_(host) {}

    // Makes sure this station holds the claim of the token at devicePath. Non-blocking.
    ClaimResult Claim(const std::string& devicePath);
    // Lets go of that token's claim (nothing when not held).
    void Release(const std::string& devicePath);
    // Lets go of every claim.
    void ReleaseAll() { held_.clear(); }

  private:
    platform::HostServices& host_;
    std::map<std::string, std::unique_ptr<platform::NamedClaim>> held_;  // by claim name
};

}  // namespace kov::station
