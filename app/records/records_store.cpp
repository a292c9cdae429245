/*
 * Turns a serial lookup into the operator's note about an earlier success.
 */
#include "records_store.h"

namespace kov::records {

std::string DescribeLookup(const SerialLookup& lookup) {
    // Any status without a success found gives "".
    if (!lookup.lastSuccess) {
        return {};
    }
    std::string text = "already provisioned on " + lookup.lastSuccess->station + " at " +
                       FormatUtc(lookup.lastSuccess->timeMs);
    if (lookup.localOnly) {
        text += " (shared store unreachable; this station's records only)";
    }
    return text;
}

}  // namespace kov::records
