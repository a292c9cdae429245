// Fuzzes the token simulator's command parser: the input is split into pass-through
// requests (command block, direction, data, transfer length) and chip commands, all fed to
// one token, whose state carries from one to the next. Nothing may crash or read out of
// bounds, and no data-in answer may exceed what the host asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/token.h"

namespace {
constexpr uint8_t kTunnelCdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};
constexpr uint8_t kSectorSignature[6] = {0xFE, 'K', 'O', 'V', 'R', 'A'};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::sim;
    TokenOptions options;
    options.cosVersion = size > 0 ? data[0] : 0x13;
    options.chainAbove = size > 1 ? data[1] : 0;
    Token token(1, options);
    size_t at = 2;
    auto byte = [&] { return at < size ? data[at++] : uint8_t{0}; };
    while (at < size) {
        const uint8_t kind = byte();
        const size_t length = (static_cast<size_t>(byte()) << 4) | (kind >> 4);
        const size_t take = std::min(length, size - at);
        const std::span<const uint8_t> body(data + at, take);
        at += take;
        if ((kind & 1) == 0) {
            token.Command(body);  // straight to the chip
            continue;
        }
        // A pass-through request: the first ten body bytes (zero-padded) are the command
        // block, with the tunnel or sector signature forced on by bit 1 so that the parser
        // behind it is reached.
        uint8_t cdb[10] = {};
        std::copy_n(body.begin(), std::min<size_t>(10, body.size()), cdb);
        if ((kind & 2) != 0) {
            if ((kind & 4) != 0) {
                std::copy_n(kTunnelCdb, 10, cdb);
            } else {
                std::copy_n(kSectorSignature, 6, cdb);
            }
        }
        // Sector numbers are kept below 1024 (2 MiB of partition), so that one input cannot
        // make every run allocate and hash a 64 MiB partition; the partition's size limit
        // is the unit tests' to check.
        if (std::equal(cdb, cdb + 6, kSectorSignature)) {
            cdb[6] = cdb[7] = 0;
            cdb[8] &= 0x03;
        }
        const auto direction = static_cast<TransferDirection>((kind >> 3) % 3);
        const uint32_t transferLength = static_cast<uint32_t>(length) * 3;
        const auto dataOut = body.size() > 10 ? body.subspan(10) : std::span<const uint8_t>();
        const PassThroughAnswer answer = token.PassThrough(std::span<const uint8_t, 10>(cdb, 10),
                                                           direction, dataOut, transferLength);
        if (answer.dataIn.size() > transferLength) {
            __builtin_trap();
        }
    }
    // Dump walks the whole state (SaveState would hex-encode the partition on every run,
    // which costs more than the parsing under test).
    (void)token.Dump("fuzz");
    return 0;
}
