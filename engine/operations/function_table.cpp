// The library's first export: the table of nine functions over the library's engine.
#include "engine_instance.h"
#include "kovinit.h"

namespace {

using kov::abi::TheEngine;
using kov::operations::Engine;

int Initialize() {
    return TheEngine().Initialize();
}
int Finalize() {
    return TheEngine().Finalize();
}
int WaitForDeviceEvent(int timeoutMs, KovHandle* deviceOut, int* kindOut) {
    return TheEngine().WaitForDeviceEvent(timeoutMs, deviceOut, kindOut);
}
int FormatToken(FormatParams params) {
    return TheEngine().FormatToken(params);
}
int IsDeviceOpen() {
    return TheEngine().IsDeviceOpen();
}
int GetInterfaceName(char* buffer) {
    return Engine::GetInterfaceName(buffer);
}
int WaitDeviceChange() {
    return TheEngine().WaitDeviceChange();
}
int OpenFirstDevice() {
    return TheEngine().OpenFirstDevice();
}
int TransmitApdu(KovHandle device, const ApduCommand* command, uint8_t* response,
                 uint32_t* responseLength, const uint8_t* key, int keyLength, int smMode) {
    return TheEngine().TransmitApdu(device, command, response, responseLength, key, keyLength,
                                    smMode);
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
