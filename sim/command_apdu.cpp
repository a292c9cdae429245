/*
 * Parses a command APDU into its four header bytes, its data and its expected length (Le), in the
 * short and the extended length forms. The data is a subspan of command, valid only while the
 * caller's buffer is. Any length that does not match the bytes present gives nullopt.
 */
#include "sim/command_apdu.h"

namespace kov::sim {

std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> command) {
    if (command.size() < 4) {
        return std::nullopt;
    }
    CommandApdu apdu;
    apdu.cla = command[0];
    apdu.ins = command[1];
    apdu.p1 = command[2];
    apdu.p2 = command[3];
    const size_t n = command.size();
    if (n == 4) {
        return apdu;  // no data, no Le
    }
    if (n == 5) {
        apdu.hasLe = true;
        // A one-byte Le of 0 means 256, e.g. 00 B0 00 00 00 asks for 256 bytes.
        apdu.le = command[4] == 0 ? 256 : command[4];
        return apdu;
    }
    if (command[4] != 0) {
        // Short form: Lc, data, optional one-byte Le.
        const size_t lc = command[4];
        // Lc 3 needs exactly 8 bytes, or 9 with a trailing Le.
        if (n != 5 + lc && n != 6 + lc) {
            return std::nullopt;
        }
        apdu.dataOffset = 5;
        apdu.data = command.subspan(5, lc);
        if (n == 6 + lc) {
            apdu.hasLe = true;
            apdu.le = command[n - 1] == 0 ? 256 : command[n - 1];
        }
        return apdu;
    }
    // Extended form: 00 followed by a two-byte length.
    if (n < 7) {
        return std::nullopt;
    }
    // These two bytes are Le when nothing follows, otherwise the data length; as Le, 00 00 means
    // 65536.
    const size_t first = (static_cast<size_t>(command[5]) << 8) | command[6];
    if (n == 7) {
        apdu.hasLe = true;
        apdu.le = first == 0 ? 65536 : static_cast<uint32_t>(first);
        return apdu;
    }
    // An extended data length of zero, or longer than the bytes left, is rejected.
    if (first == 0 || n < 7 + first) {
        return std::nullopt;
    }
    apdu.dataOffset = 7;
    apdu.data = command.subspan(7, first);
    const size_t rest = n - 7 - first;
    // Le after extended data: one byte, two bytes, or the three-byte form 00 hi lo.
    if (rest == 0) {
        return apdu;
    }
    const uint8_t* le = command.data() + 7 + first;
    uint32_t value = 0;
    // One trailing byte is a short Le, two bytes an extended Le, three bytes only as 00 hi lo; any
    // other count is rejected.
    if (rest == 1) {
        value = le[0] == 0 ? 256 : le[0];
    } else if (rest == 2 || (rest == 3 && le[0] == 0)) {
        const uint8_t* p = rest == 2 ? le : le + 1;
        const uint32_t v = (static_cast<uint32_t>(p[0]) << 8) | p[1];
        value = v == 0 ? 65536 : v;
    } else {
        return std::nullopt;
    }
    apdu.hasLe = true;
    apdu.le = value;
    return apdu;
}

}  // namespace kov::sim
