// The library's second export: the station table, whose calls name a token by its id.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "c_edge.h"
#include "engine_instance.h"
#include "kovstation.h"
#include "station/station.h"

// The opaque station of the C interface.
struct KovStation {
    // Each station gets the platform, the shared engine's Devices() and the process-wide image
    // cache, so every station of the process works from the same engine.
    KovStation()
        : station(kov::platform::ActivePlatform(), kov::abi::TheEngine().Devices(),
                  kov::abi::TheImageCache()) {}
    kov::station::Station station;
};

namespace {

using kov::abi::TheEngine;
using kov::operations::Guarded;
using kov::operations::OperationStatus;
using kov::station::StationStatus;

// A caller built against the first version passes the reference without its bus type.
constexpr size_t kTokenRefFirstSize = offsetof(KovTokenRef, busType);

// Copies text with its NUL into a field of that size; false when it does not fit.
bool CopyText(const std::string& text, char* field, size_t size) {
    // The NUL needs a byte of its own: with an 8-byte field, a 7-character text fits and an
    // 8-character one is refused, leaving the field untouched.
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Fills *out (as many bytes as its size field covers, the bus type only when it is
// covered); false when the id or name does not fit its field.
bool FillTokenRef(const std::string& id, const std::string& name, uint32_t busType,
                  KovTokenRef* out) {
    // The reference is built in a zeroed local first, so a failure leaves *out as it was and the
    // unused bytes of id and name are zero.
    KovTokenRef ref{};
    ref.size = out->size;
    ref.busType = busType;
    if (!CopyText(id, ref.id, sizeof(ref.id)) || !CopyText(name, ref.name, sizeof(ref.name))) {
        return false;
    }
    // A first-version caller's size stops before busType, so only the bytes its struct has are
    // written; a size beyond this version's struct is capped at sizeof(ref).
    std::memcpy(out, &ref, std::min<size_t>(out->size, sizeof(ref)));
    return true;
}

int CurrentTokenOf(KovTokenRef* out) {
    // A size below the first version's layout is refused before anything is read or written.
    if (out == nullptr || out->size < kTokenRefFirstSize) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    std::string name;
    std::string id;
    // false from the engine means there is no current token, which is reported as
    // KOV_STATION_NO_TOKEN rather than as a failure.
    if (!TheEngine().CurrentToken(&name, &id)) {
        return KOV_STATION_NO_TOKEN;
    }
    // A path longer than an id may be is refused.
    return FillTokenRef(id, name, kov::platform::kBusTypeUsb, out) ? KOV_STATION_OK
                                                                   : KOV_STATION_BAD_ARGUMENT;
}

// A token id: not null, not empty, shorter than an id field.
bool ValidId(const char* tokenId) {
    // strnlen scans at most KOV_TOKEN_ID_SIZE bytes; a length equal to that size would leave no
    // room for the NUL.
    return tokenId != nullptr && tokenId[0] != '\0' &&
           strnlen(tokenId, KOV_TOKEN_ID_SIZE) < KOV_TOKEN_ID_SIZE;
}

int ReadInformation(const char* tokenId, KovTokenInformation* out) {
    // Unlike a token reference, the information struct must have at least this version's full
    // size.
    if (!ValidId(tokenId) || out == nullptr || out->size < sizeof(KovTokenInformation)) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    KovTokenInformation info{};
    info.size = out->size;
    switch (TheEngine().ReadTokenInformation(tokenId, &info)) {
        case OperationStatus::Ok:
            // Only this version's bytes are copied, even when the caller declared a larger struct;
            // on any other status *out is left untouched.
            std::memcpy(out, &info, sizeof(info));
            return KOV_STATION_OK;
        case OperationStatus::NoDevice:
            return KOV_STATION_NO_TOKEN;
        case OperationStatus::Busy:
            return KOV_STATION_BUSY;
        default:
            return KOV_STATION_COMMAND_FAILED;
    }
}

int StationCode(StationStatus status) {
    switch (status) {
        case StationStatus::Ok:
            return KOV_STATION_OK;
        case StationStatus::NoToken:
            return KOV_STATION_NO_TOKEN;
        case StationStatus::Busy:
            return KOV_STATION_BUSY;
        case StationStatus::Claimed:
            return KOV_STATION_CLAIMED;
        case StationStatus::Closed:
            return KOV_STATION_CLOSED;
        case StationStatus::NoMonitor:
            return KOV_STATION_NO_MONITOR;
        case StationStatus::Failed:
            // Failed leaves the switch, so it and any value not listed here reach the FAILED code
            // below.
            break;
    }
    return KOV_STATION_FAILED;
}

int OpenStationContext(KovStation** out) {
    if (out == nullptr) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    // The unique_ptr destroys the station when Open fails; only an open station is handed to the
    // caller, and *out is written only then.
    auto context = std::make_unique<KovStation>();
    const StationStatus status = context->station.Open();
    if (status != StationStatus::Ok) {
        return StationCode(status);
    }
    *out = context.release();
    return KOV_STATION_OK;
}

int CloseStationContext(KovStation* context) {
    if (context == nullptr) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    context->station.Close();
    delete context;
    return KOV_STATION_OK;
}

int ListTokens(KovStation* context, KovTokenRef* tokens, uint32_t* count) {
    if (context == nullptr || count == nullptr) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    std::vector<kov::station::StationToken> present;
    const StationStatus status = context->station.Tokens(&present);
    if (status != StationStatus::Ok) {
        return StationCode(status);
    }
    const auto needed = static_cast<uint32_t>(present.size());
    // A null array is the size query: the count is reported and nothing else is written.
    if (tokens == nullptr) {
        *count = needed;
        return KOV_STATION_OK;
    }
    // For example, a count of 2 with 3 tokens present returns KOV_STATION_TOO_SMALL with the count
    // set to 3, so the caller can grow the array and call again.
    if (*count < needed) {
        *count = needed;
        return KOV_STATION_TOO_SMALL;
    }
    // The array's elements are this version's: each must say so.
    for (uint32_t i = 0; i < needed; ++i) {
        // Every element's size is checked before any element is filled, so one bad element leaves
        // the whole array untouched.
        if (tokens[i].size < sizeof(KovTokenRef)) {
            return KOV_STATION_BAD_ARGUMENT;
        }
    }
    // The entries are filled in a local copy and copied over only when all succeed; an over-long
    // id in any element leaves the caller's array as it was.
    std::vector<KovTokenRef> filled(needed);
    for (uint32_t i = 0; i < needed; ++i) {
        // The caller's size is kept, so FillTokenRef writes the whole element, bus type included.
        filled[i].size = tokens[i].size;
        if (!FillTokenRef(present[i].id, present[i].name, present[i].busType, &filled[i])) {
            return KOV_STATION_BAD_ARGUMENT;  // a path longer than an id may be
        }
    }
    std::copy(filled.begin(), filled.end(), tokens);
    *count = needed;
    return KOV_STATION_OK;
}

int WaitEvent(KovStation* context, int32_t timeoutMs, KovStationEvent* out) {
    if (context == nullptr || out == nullptr || out->size < sizeof(KovStationEvent)) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    kov::station::StationEvent event;
    switch (context->station.Wait(timeoutMs, &event)) {
        case kov::station::WaitResult::Event:
            break;
        case kov::station::WaitResult::TimedOut:
            return KOV_STATION_TIMED_OUT;
        case kov::station::WaitResult::Closed:
            return KOV_STATION_CLOSED;
    }
    // The embedded token's size is set to this version's, so its bus type is always filled; the
    // outer size stays the caller's.
    KovStationEvent filled{};
    filled.size = out->size;
    filled.kind = event.kind;
    filled.token.size = sizeof(KovTokenRef);
    if (!FillTokenRef(event.id, event.name, event.busType, &filled.token)) {
        return KOV_STATION_BAD_ARGUMENT;  // a path longer than an id may be
    }
    // Only this version's struct is copied, and *out is written only once the whole event has been
    // built.
    std::memcpy(out, &filled, sizeof(filled));
    return KOV_STATION_OK;
}

// Hands a format's progress to the caller's callback.
class CallbackProgress final : public kov::operations::FormatProgress {
  public:
    CallbackProgress(KovProgressCallback callback, void* context)
        : callback_(callback), context_(context) {}
    void Report(kov::operations::FormatPhase phase, uint64_t done, uint64_t total) override {
        // The phase is passed as its enum value widened to uint32_t; done and total are passed as
        // reported.
        callback_(context_, static_cast<uint32_t>(phase), done, total);
    }

  private:
    KovProgressCallback callback_;
    void* context_;
};

int FormatToken(KovStation* context, const char* tokenId, const FormatParams* params,
                KovProgressCallback progress, void* progressContext, int* formatResult) {
    if (context == nullptr || !ValidId(tokenId) || params == nullptr || formatResult == nullptr) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    CallbackProgress reporter(progress, progressContext);
    // The reporter outlives the Format call; without a callback none is passed, so a null callback
    // is never called.
    const kov::station::StationFormat format =
        context->station.Format(tokenId, *params, progress != nullptr ? &reporter : nullptr);
    // formatResult is written only when the station reports Ok; on any other status the caller's
    // value is left as is.
    if (format.status == StationStatus::Ok) {
        *formatResult = kov::operations::ToFormatResult(format.result);
    }
    return StationCode(format.status);
}

// The slots: whatever throws inside (memory exhausted, ...) is a failure, never an
// exception in a C caller.
int GetCurrentToken(KovTokenRef* out) {
    return Guarded(KOV_STATION_NO_TOKEN, [&] { return CurrentTokenOf(out); });
}
int ReadTokenInformation(const char* tokenId, KovTokenInformation* out) {
    return Guarded(KOV_STATION_COMMAND_FAILED, [&] { return ReadInformation(tokenId, out); });
}
int OpenStation(KovStation** out) {
    return Guarded(KOV_STATION_FAILED, [&] { return OpenStationContext(out); });
}
int CloseStation(KovStation* station) {
    return Guarded(KOV_STATION_FAILED, [&] { return CloseStationContext(station); });
}
int ListStationTokens(KovStation* station, KovTokenRef* tokens, uint32_t* count) {
    return Guarded(KOV_STATION_FAILED, [&] { return ListTokens(station, tokens, count); });
}
int WaitStationEvent(KovStation* station, int32_t timeoutMs, KovStationEvent* out) {
    return Guarded(KOV_STATION_FAILED, [&] { return WaitEvent(station, timeoutMs, out); });
}
int FormatStationToken(KovStation* station, const char* tokenId, const FormatParams* params,
                       KovProgressCallback progress, void* progressContext, int* formatResult) {
    return Guarded(KOV_STATION_FAILED, [&] {
        return FormatToken(station, tokenId, params, progress, progressContext, formatResult);
    });
}

// As a namespace-scope constant, the table and the pointer handed out for it stay valid while the
// library is loaded.
const KovStationFunctionList g_stationList = {sizeof(KovStationFunctionList),
                                              KOV_STATION_VERSION,
                                              GetCurrentToken,
                                              ReadTokenInformation,
                                              OpenStation,
                                              CloseStation,
                                              ListStationTokens,
                                              WaitStationEvent,
                                              FormatStationToken};

}  // namespace

// Returns 1 with *out set, or 0 for a null out, and never a KOV_STATION code.
extern "C" KOV_EXPORT int Station_GetFunctionList(const KovStationFunctionList** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = &g_stationList;
    return 1;
}
