// Storing one token result as a record, the way every front end does it: the serial is
// looked up first (so that only an earlier success is found, never this result), then the
// record is appended. kovctl format and kovctl station both go through here.
#pragma once

#include <string>

#include "records_store.h"
#include "run_context.h"

namespace kov::records {

struct RecordOutcome {
    bool stored = false;     // the store took the record (or keeps it in its outbox)
    std::string previously;  // "already provisioned on HOST at TIME" (DescribeLookup), or ""
    std::string error;       // the store's LastError when !stored
};

// Looks result.serial up (when known) and appends MakeRecord(context, result). Blocks on
// the store; the caller serialises calls on one store (records_store.h).
RecordOutcome RecordTokenResult(RecordsStore& store, const RunContext& context,
                                const TokenResult& result);

}  // namespace kov::records
