// The station's own settings: the optional [Station] section of the settings file, read
// beside the sections the batch run uses (the run's operations, PKI parameters and image
// come from those, as for a batch).
//
//   [Station]
//   ReformatProvisioned=false   ; true: format a token whose serial already succeeded
//
// Every key is optional; without the section a token whose serial already succeeded is
// shown as already provisioned and left alone.
#pragma once

#include <string>

#include "ini_file.h"

namespace kov::station {

inline constexpr const char* STATION_SECTION = "Station";
inline constexpr const char* REFORMAT_PROVISIONED_KEY = "ReformatProvisioned";

struct StationSettings {
    bool reformatProvisioned = false;
};

// Reads [Station] from the parsed settings file (the section and its keys may be
// missing). false with *error naming the key and the reason for a bad value; *settings is
// then unchanged.
bool LoadStationSettings(const config::CIniFile& ini, StationSettings* settings,
                         std::string* error);

}  // namespace kov::station
