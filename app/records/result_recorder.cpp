/*
 * Records one token result: earlier successes are looked up first, then the record is appended.
 */
#include "result_recorder.h"

namespace kov::records {

RecordOutcome RecordTokenResult(RecordsStore& store, const RunContext& context,
                                const TokenResult& result) {
    RecordOutcome outcome;
    if (result.serial) {
        // A result with no serial skips the lookup, leaving previously "".
        outcome.previously = DescribeLookup(store.LookUpSerial(*result.serial));
    }
    outcome.stored = store.Append(MakeRecord(context, result)) == RecordsStatus::Ok;
    if (!outcome.stored) {
        outcome.error = store.LastError();
    }
    return outcome;
}

}  // namespace kov::records
