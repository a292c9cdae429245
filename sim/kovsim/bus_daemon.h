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
#include "sim/token_options_json.h"

namespace kov::sim {

struct ServeOptions {
    std::string busDirectory;
    uint32_t tokens = 0;         // tokens present at start (after any restored from state)
    TokenOptions tokenDefaults;  // options of the tokens created at start
    std::string stateFile;       // "" = none; a regular file (created when missing)
    std::string traceFile;       // "" = none
};

// The token id in field key of a control request: 1 to 2^32 - 1, or it throws.
uint32_t TokenIdFromJson(const nlohmann::json& request, const char* key);

// Runs the bus in the foreground. Returns the process exit code (0 after a signal;
// nonzero with a message on standard error when the bus cannot start).
int Serve(const ServeOptions& options);

}  // namespace kov::sim
