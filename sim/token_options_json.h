// Token options and saved numbers read from JSON (control requests, the saved bus state),
// checked field by field: nothing is cut to fit its type.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/token_options.h"

namespace kov::sim {

// Longest latency a token may be given per exchange. The engine gives up on a request
// after at most 100 s; a minute already makes a token that merely seems dead.
inline constexpr uint32_t kMaxLatencyMs = 60000;

// A whole number in 0..max from field key of j. Throws std::invalid_argument naming the
// field otherwise (nlohmann's get<> would cut a wider, negative or fractional value into
// the type silently), or nlohmann's out_of_range when the field is missing.
uint64_t Bounded(const nlohmann::json& j, const char* key, uint64_t max);

// The options in options over base. Throws std::invalid_argument (or nlohmann's type
// error) naming the field when options is no object, a field has the wrong type, or a
// number is negative or beyond its field (cos above 255, latency_ms above kMaxLatencyMs,
// reset_length above 4160, ...): nothing is cut to fit.
TokenOptions OptionsFromJson(const nlohmann::json& options, TokenOptions base);

// Lower-cases name and checks it can be the product part of a device path (letters,
// digits, '_', '.', '-'; blanks become '_'). "" when it cannot.
std::string NormaliseProduct(const std::string& name);

}  // namespace kov::sim
