// kovctl apdu: sends command APDUs to the first token through the engine's TransmitApdu
// and prints each response's data and status word.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "command.h"
#include "kovinit.h"

namespace kov::cli {

// One command as written on the command line, in ISO 7816-4 form: CLA INS P1 P2, then
// nothing, Le, Lc data, or Lc data Le (an Le byte of 00 asks for 256 bytes).
struct ParsedApdu {
    ApduCommand command{};
    std::vector<uint8_t> data;  // command.data points here once FixData() was called
    void FixData() { command.data = data.empty() ? nullptr : data.data(); }
};

// nullopt when the bytes are no well-formed command (fewer than four bytes, Lc not
// matching the bytes that follow).
std::optional<ParsedApdu> ParseApdu(const std::vector<uint8_t>& bytes);

// Adds the "apdu" subcommand. Exit codes: EXIT_OK every command answered 9000;
// EXIT_FAILED a command answered otherwise (the rest are not sent) or no token is
// present; EXIT_USAGE a malformed command or key; EXIT_ENGINE engine library missing or
// Initialize failed.
void RegisterApduCommand(CLI::App& app, CommandAction& action);

}  // namespace kov::cli
