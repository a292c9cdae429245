/*
 * Reads simulated-token options from a JSON object on top of given defaults, checking each field
 * before storing it so that no value is cut down to fit its type. Bounded checks that an integer
 * field holds a whole number within a limit. OptionsFromJson applies each field that is present,
 * in turn, to a copy of the defaults. NormaliseProduct either turns a name into a usable product
 * part or refuses it. The fail rate's range is checked last, once every field has been applied.
 */
#include "sim/token_options_json.h"

#include <cctype>
#include <stdexcept>

#include "common/hex.h"
#include "sim/token.h"

namespace kov::sim {

using nlohmann::json;

uint64_t Bounded(const json& j, const char* key, uint64_t max) {
    const json& value = j.at(key);
    // Unsigned and non-negative signed integers both pass. A float such as 1.5 fails
    // is_number_integer and a negative such as -1 fails the sign test, so neither reaches get<>,
    // which would narrow it silently.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
        throw std::invalid_argument(std::string(key) + " must be a whole number from 0 to " +
                                    std::to_string(max));
    }
    const uint64_t n = value.get<uint64_t>();
    // max is either the field type's limit or a tighter cap from the caller. For example, cos 256
    // throws here instead of becoming 0 through the uint8_t cast.
    if (n > max) {
        throw std::invalid_argument(std::string(key) + " must be at most " + std::to_string(max));
    }
    return n;
}

// base is taken by value, so fields absent from j keep base's values, and a throw part-way through
// leaves the caller's options as they were.
TokenOptions OptionsFromJson(const json& j, TokenOptions base) {
    if (!j.is_object()) {
        throw std::invalid_argument("options must be a JSON object");
    }
    if (j.contains("cos"))
        base.cosVersion = static_cast<uint8_t>(Bounded(j, "cos", 0xFF));
    if (j.contains("serial")) {
        // Eight bytes means sixteen hex digits, for example "4B56530000000002". A bad digit or any
        // other length is refused as a whole, never padded or truncated.
        const auto serial = FromHex(j.at("serial").get<std::string>());
        if (!serial || serial->size() != 8) {
            throw std::invalid_argument("serial must be 16 hexadecimal digits");
        }
        std::copy(serial->begin(), serial->end(), base.serial.begin());
    }
    if (j.contains("old_cos"))
        base.oldCos = j.at("old_cos").get<bool>();
    if (j.contains("chain_above"))
        base.chainAbove = static_cast<uint32_t>(Bounded(j, "chain_above", UINT32_MAX));
    if (j.contains("latency_ms"))
        base.latencyMs = static_cast<uint32_t>(Bounded(j, "latency_ms", kMaxLatencyMs));
    if (j.contains("fail_next"))
        base.failNext = static_cast<uint32_t>(Bounded(j, "fail_next", UINT32_MAX));
    if (j.contains("fail_rate")) {
        // Any JSON number is accepted here, integer or float; its range is checked once all fields
        // are applied.
        if (!j.at("fail_rate").is_number()) {
            throw std::invalid_argument("fail_rate must be a number from 0 to 1");
        }
        base.failRate = j.at("fail_rate").get<double>();
    }
    if (j.contains("seed"))
        base.seed = Bounded(j, "seed", UINT64_MAX);
    if (j.contains("unplug_after"))
        base.unplugAfter = static_cast<uint32_t>(Bounded(j, "unplug_after", UINT32_MAX));
    if (j.contains("reset_length"))
        base.resetLength = static_cast<uint32_t>(Bounded(j, "reset_length", kMaxResponse));
    if (j.contains("bus_type"))
        base.busType = static_cast<uint32_t>(Bounded(j, "bus_type", UINT32_MAX));
    if (j.contains("product")) {
        // A name with a refused character and an empty name both come back as "", so both are
        // rejected here.
        base.product = NormaliseProduct(j.at("product").get<std::string>());
        if (base.product.empty()) {
            throw std::invalid_argument("product may hold only letters, digits, '_', '.', '-'");
        }
    }
    // This runs after every field, so a failRate that came from base is held to the same rule. It
    // is written as a negated range because both comparisons are false for NaN, so NaN is refused
    // too.
    if (!(base.failRate >= 0.0 && base.failRate <= 1.0)) {
        throw std::invalid_argument("fail rate must be between 0 and 1");
    }
    return base;
}

std::string NormaliseProduct(const std::string& name) {
    std::string product;
    for (const char raw : name) {
        // The cast matters because isalnum and tolower are undefined for negative char values
        // other than EOF.
        const auto c = static_cast<unsigned char>(raw);
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            product.push_back(static_cast<char>(std::tolower(c)));
        } else if (c == ' ') {
            product.push_back('_');
        } else {
            return "";
        }
    }
    return product;
}

}  // namespace kov::sim
