// `kovsim serve`: the simulated bus daemon. One control socket and one Unix stream socket
// per plugged token in the bus directory until SIGINT or SIGTERM, after which every socket
// file is removed. Each token is served by its own thread (TokenServer), so one token's
// latency, faults, long model operations or a client that stops reading never delay
// another token's exchanges; control requests and the state file are the main loop's.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/token_options.h"

namespace kov::sim {

struct ServeOptions {
    std::string busDirectory;
    uint32_t tokens = 0;         // tokens present at start (after any restored from state)
    TokenOptions tokenDefaults;  // options of the tokens created at start
    std::string stateFile;       // "" = none; a regular file (created when missing)
    std::string traceFile;       // "" = none
};

// Longest latency a token may be given per exchange. The engine gives up on a request
// after at most 100 s; a minute already makes a token that merely seems dead.
inline constexpr uint32_t kMaxLatencyMs = 60000;

// The plug options of a control request over base. Throws std::invalid_argument (or
// nlohmann's type error) naming the field when options is no object, a field has the
// wrong type, or a number is negative or beyond its field (cos above 255, latency_ms
// above kMaxLatencyMs, reset_length above 4160, ...): nothing is cut to fit.
TokenOptions OptionsFromJson(const nlohmann::json& options, TokenOptions base);

// The token id in field key of a control request: 1 to 2^32 - 1, or it throws.
uint32_t TokenIdFromJson(const nlohmann::json& request, const char* key);

// Runs the bus in the foreground. Returns the process exit code (0 after a signal;
// nonzero with a message on standard error when the bus cannot start).
int Serve(const ServeOptions& options);

// Lower-cases name and checks it can be the product part of a device path (letters,
// digits, '_', '.', '-'; blanks become '_'). "" when it cannot.
std::string NormaliseProduct(const std::string& name);

}  // namespace kov::sim
