// The library's first export: the table of nine functions over the library's engine.
#include "c_edge.h"
#include "engine_instance.h"
#include "kovinit.h"
#include "transport/apdu.h"

namespace {

using kov::abi::TheEngine;
using kov::operations::Engine;
using kov::operations::Guarded;
using kov::operations::TableFlag;
using kov::operations::ToFormatResult;

// Each slot answers its documented failure value when anything throws (the engine's
// construction on first use included). Finalize has no failure value: 1 either way.
int Initialize() {
    return Guarded(0, [] {
        TheEngine().Initialize();
        return 1;
    });
}
int Finalize() {
    return Guarded(1, [] {
        TheEngine().Finalize();
        return 1;
    });
}
int WaitForDeviceEvent(int timeoutMs, KovHandle* deviceOut, int* kindOut) {
    return Guarded(0, [&] {
        return TableFlag(TheEngine().WaitForDeviceEvent(timeoutMs, deviceOut, kindOut));
    });
}
int FormatToken(FormatParams params) {
    return Guarded(Failed, [&] { return ToFormatResult(TheEngine().FormatToken(params)); });
}
int IsDeviceOpen() {
    return Guarded(0, [] { return TableFlag(TheEngine().IsDeviceOpen()); });
}
int GetInterfaceName(char* buffer) {
    return Guarded(0, [&] { return TableFlag(Engine::GetInterfaceName(buffer)); });
}
int WaitDeviceChange() {
    // The kind of the event reported, or 0 when no monitor can run.
    return Guarded(0, [] { return static_cast<int>(TheEngine().WaitDeviceChange().value_or(0)); });
}
int OpenFirstDevice() {
    return Guarded(0, [] { return TableFlag(TheEngine().OpenFirstDevice()); });
}
int TransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                 uint32_t* responseLength, const uint8_t* key, int keyLength, int smMode) {
    return Guarded(kov::transport::SW_EXCHANGE_FAILED, [&] {
        return static_cast<int>(TheEngine().TransmitApdu(device, command, response, responseLength,
                                                         key, keyLength, smMode));
    });
}

InitFunctionList g_functionList = {Initialize,       Finalize,        WaitForDeviceEvent,
                                   FormatToken,      IsDeviceOpen,    GetInterfaceName,
                                   WaitDeviceChange, OpenFirstDevice, TransmitApdu};

}  // namespace

extern "C" KOV_EXPORT int Init_GetFunctionList(InitFunctionList** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = &g_functionList;
    return 1;
}
