/*
 * Implements kovctl apdu. Every hexadecimal argument is parsed into an APDU before anything
 * touches the engine, and a MAC key is checked when --mac is given. RunApdu then loads the engine
 * library, initializes it, scans for tokens and opens the first one. It sends each command through
 * TransmitApdu and prints the response data with the status word. The run stops at the first
 * status word other than 9000. EngineSession pairs the successful Initialize with Finalize on
 * every later return. RegisterApduCommand only stores the options and sets the action; main runs
 * it after parsing.
 */
#include "apdu_command.h"

#include <array>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "common/hex.h"
#include "engine_loader.h"
#include "token_directory.h"
#include "token_info_reader.h"

namespace kov::cli {
namespace {

// Filled by CLI11 while the command line is parsed; held through a shared_ptr so it outlives
// registration until the action runs.
struct ApduOptions {
    std::vector<std::string> commands;
    std::string key;
    bool mac = false;
};

// Largest response kovctl takes (chained answers included).
constexpr uint32_t kResponseCapacity = 4096;

// The status words TransmitApdu makes up itself rather than the token.
std::string StatusNote(int sw) {
    switch (sw) {
        case 0:
            return " (the challenge step or the command building failed)";
        case 0xFFFF:
            return " (the exchange failed)";
        case 0xFFFD:
            return " (response longer than kovctl's buffer)";
        default:
            return {};
    }
}

// Finalize for every successful Initialize, whatever way the command ends.
struct EngineSession {
    // Constructed only after Initialize returned nonzero, so the returns before that point run no
    // Finalize and every return after it does.
    InitFunctionList* table;
    ~EngineSession() { table->Finalize(); }
};

int RunApdu(const ApduOptions& options) {
    std::vector<ParsedApdu> commands;
    // A bad argument stops the command with EXIT_USAGE before the engine is loaded;
    // commands.size() + 1 is its one-based position, so the third argument failing reports
    // "command 3".
    for (const std::string& text : options.commands) {
        const auto bytes = FromHex(text);
        auto parsed = bytes ? ParseApdu(*bytes) : std::nullopt;
        if (!parsed) {
            // The command is not echoed: it may carry a PIN.
            std::cerr << "kovctl apdu: command " << commands.size() + 1
                      << " is no well-formed APDU in hexadecimal\n";
            return EXIT_USAGE;
        }
        commands.push_back(std::move(*parsed));
    }
    std::vector<uint8_t> key;
    if (options.mac) {
        const auto bytes = FromHex(options.key);
        // The key is checked only under --mac; without it key stays empty and TransmitApdu gets
        // nullptr and length 0.
        if (!bytes || (bytes->size() != 8 && bytes->size() != 16)) {
            std::cerr << "kovctl apdu: the key must be 8 or 16 bytes in hexadecimal\n";
            return EXIT_USAGE;
        }
        key = *bytes;
    }

    platform::Platform& platform = platform::ActivePlatform();
    batch::CEngineLoader loader(platform);
    loader.SetFileName(batch::kEngineFileName);
    if (!loader.Load()) {
        std::cerr << "kovctl apdu: the engine library kovinit_SCSI.so was not found beside "
                     "kovctl or in the library search path, or it is unusable\n";
        return EXIT_ENGINE;
    }
    InitFunctionList* engine = loader.GetFunctionTable();
    if (engine->Initialize() == 0) {
        std::cerr << "kovctl apdu: the engine could not be started\n";
        return EXIT_ENGINE;
    }
    EngineSession session{engine};

    TokenDirectory directory(platform);
    directory.Scan();
    const auto tokens = directory.Tokens();
    if (tokens.empty()) {
        std::cerr << "kovctl apdu: no token present\n";
        return EXIT_FAILED;
    }
    // Only the first token the directory lists is used, however many are present.
    batch::DeviceHandle device(platform, platform.OpenDevice(tokens.front().path));
    if (device.get() == KOV_INVALID_HANDLE) {
        std::cerr << "kovctl apdu: " << tokens.front().name << " cannot be opened\n";
        return EXIT_FAILED;
    }

    for (ParsedApdu& command : commands) {
        // Set right before the call, so command.data points at this element's own data bytes, or
        // is nullptr for a command without data.
        command.FixData();
        std::array<uint8_t, kResponseCapacity> response{};
        // In and out: the capacity goes in, the response length comes back.
        uint32_t length = response.size();
        const int sw =
            engine->TransmitApdu(device.get(), &command.command, response.data(), &length,
                                 key.empty() ? nullptr : key.data(), static_cast<int>(key.size()),
                                 options.mac ? SM_MAC : SM_PLAIN);
        // Without a status word from the token (the command could not be built, the
        // exchange failed, the buffer was too small) the engine has stored no data and
        // length still holds the capacity.
        const bool answered = sw != 0 && sw != 0xFFFF && sw != 0xFFFD;
        // Discards the length whenever no data was stored, and clamps any length beyond the buffer
        // to nothing printed.
        if (!answered || length > response.size()) {
            length = 0;
        }
        std::string line = ToHex(std::span<const uint8_t>(response.data(), length));
        char status[8];
        // Masked to 16 bits and four hex digits: 0x9000 prints 9000 and 0x6A82 prints 6A82.
        std::snprintf(status, sizeof status, "%04X", static_cast<unsigned>(sw) & 0xFFFFu);
        // A response 6F 10 with 9000 prints "6F10 9000"; a failed exchange prints "FFFF (the
        // exchange failed)".
        std::cout << (line.empty() ? "" : line + " ") << status << StatusNote(sw) << "\n";
        // The failing response is printed first; commands after it are not sent.
        if (sw != 0x9000) {
            return EXIT_FAILED;
        }
    }
    return EXIT_OK;
}

}  // namespace

// Handles four shapes by length. Four bytes are a bare header. Five bytes carry Le only. Anything
// longer takes byte 4 as Lc, which must be nonzero, followed by exactly Lc data bytes plus an
// optional final Le. For example, 00A4000002A001 is seven bytes with Lc 2 = 7 − 5, giving data A0
// 01 and no Le.
std::optional<ParsedApdu> ParseApdu(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    ParsedApdu apdu;
    apdu.command.CLA = bytes[0];
    apdu.command.INS = bytes[1];
    apdu.command.P1 = bytes[2];
    apdu.command.P2 = bytes[3];
    const auto le = [](uint8_t byte) { return byte == 0 ? 256u : byte; };
    if (bytes.size() == 4) {
        return apdu;
    }
    if (bytes.size() == 5) {
        apdu.command.Le = le(bytes[4]);
        return apdu;
    }
    const std::size_t lc = bytes[4];
    // An Lc of 00 is refused, so six bytes ending 00 xx do not parse; a length that is neither 5 +
    // Lc nor 6 + Lc is refused too.
    if (lc == 0 || (bytes.size() != 5 + lc && bytes.size() != 6 + lc)) {
        return std::nullopt;
    }
    apdu.data.assign(bytes.begin() + 5, bytes.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    apdu.command.Lc = static_cast<uint32_t>(lc);
    if (bytes.size() == 6 + lc) {
        apdu.command.Le = le(bytes.back());
    }
    return apdu;
}

void RegisterApduCommand(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<ApduOptions>();
    CLI::App* sub = app.add_subcommand(
        "apdu",
        "Send command APDUs (hexadecimal, one per argument) to the first token and print each "
        "response's data and status word; stops at the first status word other than 9000");
    sub->add_option("HEX", options->commands, "Command APDUs, e.g. 00A4000002A001")->required();
    auto* keyOption = sub->add_option("--key", options->key,
                                      "Key for secure messaging: 8 or 16 bytes in hexadecimal");
    auto* macFlag = sub->add_flag("--mac", options->mac, "Send under SM_MAC with --key");
    // Each needs the other, so CLI11 rejects --key without --mac and --mac without --key.
    keyOption->needs(macFlag);
    macFlag->needs(keyOption);
    sub->footer(EXIT_CODES_HELP);
    // Runs only when "apdu" is the chosen subcommand; the action keeps its own reference to the
    // options.
    sub->callback([options, &action] { action = [options] { return RunApdu(*options); }; });
}

}  // namespace kov::cli
