// Reading a `kovsim dump` in tests: the serial a PKI initialisation wrote into the
// token's information file, and the dump's own serial in the form the information file
// and the log carry it (upper case).
#pragma once

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

namespace kov::testing {

inline std::string UpperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The dump's serial (16 hexadecimal digits) in upper case.
inline std::string DumpSerial(const nlohmann::json& dump) {
    return UpperCase(dump.value("serial", std::string()));
}

// Bytes 58-73 of the information file A001 as text; "" when the token has no such file.
inline std::string SerialInInformationFile(const nlohmann::json& dump) {
    for (const nlohmann::json& file : dump["files"]) {
        if (file["fid"] == "A001") {
            const std::string hex = file["data"].get<std::string>();
            std::string serial;
            for (size_t offset = 58; offset < 74 && 2 * offset + 2 <= hex.size(); ++offset) {
                serial += static_cast<char>(std::stoul(hex.substr(2 * offset, 2), nullptr, 16));
            }
            return serial;
        }
    }
    return {};
}

}  // namespace kov::testing
