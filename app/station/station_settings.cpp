/*
 * Reads the optional [Station] section of a parsed settings file into StationSettings and rejects
 * a ReformatProvisioned value that ParseFlag does not accept.
 */
#include "station_settings.h"

#include "tool_settings.h"

namespace kov::station {

bool LoadStationSettings(const config::CIniFile& ini, StationSettings* settings,
                         std::string* error) {
    // Filled separately and copied to *settings only on success, so a bad value leaves the
    // caller's settings as they were; a missing section or key keeps the default false.
    StationSettings loaded;
    if (const config::CIniSection* section = ini.GetSection(STATION_SECTION)) {
        const std::string value = section->GetValue(REFORMAT_PROVISIONED_KEY);
        if (value != config::INI_VALUE_MISSING) {
            const std::optional<bool> flag = config::ParseFlag(value);
            if (!flag) {
                *error = std::string("section \"") + STATION_SECTION + "\", key \"" +
                         REFORMAT_PROVISIONED_KEY + "\": value must be true or false";
                return false;
            }
            loaded.reformatProvisioned = *flag;
        }
    }
    *settings = loaded;
    return true;
}

}  // namespace kov::station
