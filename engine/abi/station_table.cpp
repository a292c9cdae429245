// The library's second export: the station table, whose calls name a token by its id.
#include <cstring>
#include <string>

#include "c_edge.h"
#include "engine_instance.h"
#include "kovstation.h"

namespace {

using kov::abi::TheEngine;
using kov::operations::Guarded;
using kov::operations::OperationStatus;

// Copies text with its NUL into a field of that size; false when it does not fit.
bool CopyText(const std::string& text, char* field, size_t size) {
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

int CurrentTokenOf(KovTokenRef* out) {
    if (out == nullptr || out->size < sizeof(KovTokenRef)) {
        return KOV_STATION_BAD_ARGUMENT;
    }
    std::string name;
    std::string id;
    if (!TheEngine().CurrentToken(&name, &id)) {
        return KOV_STATION_NO_TOKEN;
    }
    KovTokenRef ref{};
    ref.size = out->size;
    if (!CopyText(id, ref.id, sizeof(ref.id)) || !CopyText(name, ref.name, sizeof(ref.name))) {
        return KOV_STATION_BAD_ARGUMENT;  // a path longer than an id may be
    }
    std::memcpy(out, &ref, sizeof(ref));
    return KOV_STATION_OK;
}

int ReadInformation(const char* tokenId, KovTokenInformation* out) {
    if (tokenId == nullptr || out == nullptr || out->size < sizeof(KovTokenInformation) ||
        strnlen(tokenId, KOV_TOKEN_ID_SIZE) == KOV_TOKEN_ID_SIZE || tokenId[0] == '\0') {
        return KOV_STATION_BAD_ARGUMENT;
    }
    KovTokenInformation info{};
    info.size = out->size;
    switch (TheEngine().ReadTokenInformation(tokenId, &info)) {
        case OperationStatus::Ok:
            std::memcpy(out, &info, sizeof(info));
            return KOV_STATION_OK;
        case OperationStatus::NoDevice:
            return KOV_STATION_NO_TOKEN;
        default:
            return KOV_STATION_COMMAND_FAILED;
    }
}

// The slots: whatever throws inside (memory exhausted, ...) is a failure, never an
// exception in a C caller.
int GetCurrentToken(KovTokenRef* out) {
    return Guarded(KOV_STATION_NO_TOKEN, [&] { return CurrentTokenOf(out); });
}
int ReadTokenInformation(const char* tokenId, KovTokenInformation* out) {
    return Guarded(KOV_STATION_COMMAND_FAILED, [&] { return ReadInformation(tokenId, out); });
}

const KovStationFunctionList g_stationList = {sizeof(KovStationFunctionList), KOV_STATION_VERSION,
                                              GetCurrentToken, ReadTokenInformation};

}  // namespace

extern "C" KOV_EXPORT int Station_GetFunctionList(const KovStationFunctionList** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = &g_stationList;
    return 1;
}
