// A complete engine table for tests that script only some of its slots. The loader refuses
// a table with an empty slot, so every slot answers here as an engine with nothing to do
// would; a test replaces the slots it scripts.
#pragma once

#include "kovinit.h"

namespace kov::testing {

inline InitFunctionList StubEngineTable() {
    InitFunctionList table;
    table.Initialize = [] { return 1; };
    table.Finalize = [] { return 1; };
    table.WaitForDeviceEvent = [](int, KovHandle*, int*) { return 0; };
    table.FormatToken = [](FormatParams) { return static_cast<int>(Failed); };
    table.IsDeviceOpen = [] { return 0; };
    table.GetInterfaceName = [](char*) { return 0; };
    table.WaitDeviceChange = [] { return 0; };
    table.OpenFirstDevice = [] { return 0; };
    table.TransmitApdu = [](KovHandle, const ApduCommand*, uint8_t*, uint32_t*, const uint8_t*, int,
                            int) { return 0xFFFF; };
    return table;
}

}  // namespace kov::testing
