// `kovsim serve`: the simulated bus daemon. One control socket and one Unix stream socket
// per plugged token in the bus directory, served from a single poll loop until SIGINT or
// SIGTERM, after which every socket file is removed.
#pragma once

#include <cstdint>
#include <string>

#include "sim/token_options.h"

namespace kov::sim {

struct ServeOptions {
    std::string busDirectory;
    uint32_t tokens = 0;         // tokens present at start (after any restored from state)
    TokenOptions tokenDefaults;  // options of the tokens created at start
    std::string stateFile;       // "" = none
    std::string traceFile;       // "" = none
};

// Runs the bus in the foreground. Returns the process exit code (0 after a signal;
// nonzero with a message on standard error when the bus cannot start).
int Serve(const ServeOptions& options);

// Lower-cases name and checks it can be the product part of a device path (letters,
// digits, '_', '.', '-'; blanks become '_'). "" when it cannot.
std::string NormaliseProduct(const std::string& name);

}  // namespace kov::sim
