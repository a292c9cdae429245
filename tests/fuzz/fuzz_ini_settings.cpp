// Fuzzes the INI store and the settings loader: any bytes as a settings file, loaded
// through CIniFile::LoadFromBuffer and through ToolSettings for one of its sections, then turned
// into a parameter block. Nothing may crash, read out of bounds or overrun a field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "format_params_builder.h"
#include "ini_file.h"
#include "tool_settings.h"

namespace {

const std::string& SettingsPath() {
    static const std::string path = "/tmp/kov_fuzz_settings_" + std::to_string(getpid()) + ".ini";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::config;
    CIniFile ini;
    if (ini.LoadFromBuffer(data, size)) {
        for (const char* name : {"Format Options", "ISOFile Options", "PKI Parameters", ""}) {
            if (const CIniSection* section = ini.GetSection(name)) {
                (void)section->GetValue("SOPIN");
                (void)section->GetValue("");
            }
        }
    }

    FILE* file = std::fopen(SettingsPath().c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    // One section per input, chosen by the input's size: each load reads the file afresh
    // and wipes a 40 KiB buffer, which would otherwise dominate the run.
    constexpr SettingsSection kSections[] = {SettingsSection::FormatOptions,
                                             SettingsSection::IsoFileOptions,
                                             SettingsSection::PkiParameters};
    ToolSettings settings(SettingsPath());
    (void)settings.LoadSettings(kSections[size % 3]);
    // Built whether or not the load succeeded: a failed load may leave long values behind,
    // which the builder must refuse rather than cut or overrun.
    const auto params = BuildFormatParams(settings.Values(), true, true);
    if (params) {
        // Every text field ends in a zero byte.
        if (params->tokenLabel[sizeof(params->tokenLabel) - 1] != 0 ||
            params->soPin[sizeof(params->soPin) - 1] != 0 ||
            params->isoPath[sizeof(params->isoPath) - 1] != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
