/*
 * Derives a claim name per token from its device lock's name; Claim asks the host for that claim
 * once and keeps it in held_ until Release drops it.
 */
#include "station/token_claims.h"

#include "devices/device_lock.h"
#include "devices/token_identity.h"

namespace kov::station {

std::string TokenClaimName(const std::string& devicePath) {
    static constexpr std::string_view kGlobal = "Global\\";
    const std::string lockName = devices::DeviceLockName(devices::LowerAscii(devicePath));
    // Swaps the lock name's leading "Global\" for "Global\claim-", so the claim never shares the
    // lock's own name.
    return std::string(kGlobal) + "claim-" + lockName.substr(kGlobal.size());
}

ClaimResult TokenClaims::Claim(const std::string& devicePath) {
    const std::string name = TokenClaimName(devicePath);
    // A claim already held is reported as Held without a new host call.
    if (held_.count(name) != 0) {
        return ClaimResult::Held;
    }
    platform::ClaimAttempt attempt = host_.TryClaim(name);
    switch (attempt.status) {
        case platform::ClaimStatus::Claimed:
            // Keeping the claim object in held_ is what holds the claim.
            held_[name] = std::move(attempt.claim);
            return ClaimResult::Held;
        case platform::ClaimStatus::HeldElsewhere:
            return ClaimResult::OtherStation;
        case platform::ClaimStatus::Failed:
            break;
    }
    return ClaimResult::PlatformFailed;
}

void TokenClaims::Release(const std::string& devicePath) {
    held_.erase(TokenClaimName(devicePath));
}

}  // namespace kov::station
