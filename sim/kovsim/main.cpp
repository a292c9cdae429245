// kovsim: the token simulator's command line. `serve` runs a simulated bus in the
// foreground; `plug`, `unplug`, `list` and `dump` talk to a running bus through its
// control socket.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "common/hex.h"
#include "kov_version.h"
#include "kovsim/bus_daemon.h"
#include "kovsim/control_client.h"

namespace {

using nlohmann::json;

// COS version bytes are written in hexadecimal, with or without the 0x prefix.
std::optional<uint8_t> ParseCos(std::string text) {
    // rfind(prefix, 0) == 0 is a starts-with test; the prefix is dropped before the digits are
    // checked.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        text = text.substr(2);
    }
    // One or two digits only. A single digit is padded, so "D" becomes "0D", which is 0x0D. "0x13"
    // gives 0x13, and "123" is rejected.
    if (text.empty() || text.size() > 2) {
        return std::nullopt;
    }
    const auto bytes = kov::FromHex(text.size() == 1 ? "0" + text : text);
    if (!bytes) {
        return std::nullopt;
    }
    return (*bytes)[0];
}

// The dump with its keys in reading order (the daemon sends them sorted).
nlohmann::ordered_json InReadingOrder(const json& value, std::initializer_list<const char*> order) {
    // Listed keys come first, in the given order, and absent ones are skipped. Every other key
    // follows in the input's own iteration order, so nothing in the dump is lost.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* key : order) {
        if (value.contains(key)) {
            out[key] = value.at(key);
        }
    }
    for (const auto& [key, item] : value.items()) {
        if (!out.contains(key)) {
            out[key] = item;
        }
    }
    return out;
}

nlohmann::ordered_json DumpForReading(const json& dump) {
    nlohmann::ordered_json out =
        InReadingOrder(dump, {"id", "device_path", "cos_version", "serial", "customer_number",
                              "files", "key_records", "pins", "image", "stats"});
    // Each entry of a files array is reordered as well. A files value that is not an array stays
    // as it was copied above.
    if (dump.contains("files") && dump["files"].is_array()) {
        out["files"] = nlohmann::ordered_json::array();
        for (const json& file : dump["files"]) {
            out["files"].push_back(
                InReadingOrder(file, {"path", "fid", "type", "size", "data", "creation"}));
        }
    }
    return out;
}

int Fail(const std::string& message) {
    std::cerr << "kovsim: " << message << "\n";
    return 1;
}

// A bus that cannot be reached and a reply without "ok": true both print a message and give
// nullopt. A reply lacking "ok" counts as refused.
std::optional<json> Ask(const std::string& bus, const json& request) {
    std::string error;
    auto reply = kov::sim::ControlRequest(bus, request, &error);
    if (!reply) {
        Fail(error);
        return std::nullopt;
    }
    if (!reply->value("ok", false)) {
        Fail(reply->value("error", std::string("the bus refused the request")));
        return std::nullopt;
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kovsim - simulated USB tokens on a Unix-socket bus"};
    // Exactly one subcommand per run. Because of this, cos, bus and id can be shared between
    // subcommands, since only one of them fills them.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kovsim ") + kov::kVersion);

    std::string bus;
    std::string cos;

    // serve
    kov::sim::ServeOptions serve;
    bool serveOldCos = false;
    auto* serveCmd =
        app.add_subcommand("serve", "run a bus in the foreground until SIGINT/SIGTERM");
    serveCmd->add_option("--bus", serve.busDirectory, "bus directory (created if needed)")
        ->required();
    // The serve options write straight into ServeOptions; the COS byte and the old-COS flag are
    // copied in after parsing.
    serveCmd->add_option("--tokens", serve.tokens, "tokens plugged at start");
    serveCmd->add_option("--cos", cos, "COS version byte of those tokens, e.g. 0x13");
    serveCmd->add_option("--latency-ms", serve.tokenDefaults.latencyMs, "latency per exchange")
        ->check(CLI::Range(0u, kov::sim::kMaxLatencyMs));
    serveCmd->add_option("--chain-above", serve.tokenDefaults.chainAbove,
                         "answer 61 XX to responses longer than N bytes");
    serveCmd->add_flag("--old-cos", serveOldCos, "answer 6D00 to the customer-number commands");
    serveCmd->add_option("--state", serve.stateFile, "keep token contents in FILE across restarts");
    serveCmd->add_option("--trace", serve.traceFile,
                         "append every pass-through request to FILE as JSON lines");

    // plug
    json plugOptions = json::object();
    std::string serial;
    bool plugOldCos = false;
    // The plug values are kept here, and only those the user actually gave (count() or a non-empty
    // string) go into the request, so the bus applies its own defaults to the rest.
    uint32_t chainAbove = 0, latency = 0, failNext = 0, unplugAfter = 0, resetLength = 0,
             busType = 0;
    double failRate = 0;
    uint64_t seed = 0;
    std::string product;
    auto* plugCmd =
        app.add_subcommand("plug", "plug one more device into a running bus; prints its id");
    plugCmd->add_option("--bus", bus, "bus directory")->required();
    plugCmd->add_option("--cos", cos, "COS version byte, e.g. 0x13");
    plugCmd->add_option("--serial", serial, "serial number, 16 hexadecimal digits");
    plugCmd->add_flag("--old-cos", plugOldCos, "answer 6D00 to the customer-number commands");
    auto* chainOpt =
        plugCmd->add_option("--chain-above", chainAbove, "answer 61 XX to longer responses");
    auto* latencyOpt = plugCmd->add_option("--latency-ms", latency, "latency per exchange")
                           ->check(CLI::Range(0u, kov::sim::kMaxLatencyMs));
    auto* failNextOpt =
        plugCmd->add_option("--fail-next", failNext, "fail the next N pass-through requests");
    auto* failRateOpt =
        plugCmd->add_option("--fail-rate", failRate, "fail requests with probability P")
            ->check(CLI::Range(0.0, 1.0));
    auto* seedOpt = plugCmd->add_option("--seed", seed, "seed of the failure draws");
    auto* unplugOpt =
        plugCmd->add_option("--unplug-after", unplugAfter, "leave the bus after N exchanges");
    auto* resetOpt =
        plugCmd->add_option("--reset-length", resetLength, "length of the reset answer")
            ->check(CLI::Range(0u, 4160u));
    plugCmd->add_option("--product", product, "product part of the hardware identifier");
    auto* busTypeOpt = plugCmd->add_option("--bus-type", busType, "storage bus type (7 = USB)");
    // A failure rate without a seed is refused at parse time.
    failRateOpt->needs(seedOpt);

    // unplug, list, dump
    uint32_t id = 0;
    bool all = false;
    auto* unplugCmd = app.add_subcommand("unplug", "unplug one device, or all");
    unplugCmd->add_option("--bus", bus, "bus directory")->required();
    auto* idOpt = unplugCmd->add_option("ID", id, "device id");
    auto* allOpt = unplugCmd->add_flag("--all", all, "unplug every device");
    // An ID and --all cannot both be given. Giving neither is caught after parsing.
    idOpt->excludes(allOpt);
    auto* listCmd = app.add_subcommand("list", "list devices: id, device path, serial");
    listCmd->add_option("--bus", bus, "bus directory")->required();
    auto* dumpCmd = app.add_subcommand("dump", "print one device's whole state as JSON");
    dumpCmd->add_option("--bus", bus, "bus directory")->required();
    dumpCmd->add_option("ID", id, "device id")->required();

    CLI11_PARSE(app, argc, argv);

    // The COS byte is parsed once, before dispatch, for either serve or plug; an unparsable value
    // ends the run with exit code 1.
    std::optional<uint8_t> cosByte;
    if (!cos.empty()) {
        cosByte = ParseCos(cos);
        if (!cosByte) {
            return Fail("--cos takes one hexadecimal byte, e.g. 0x13");
        }
    }

    if (serveCmd->parsed()) {
        if (cosByte) {
            serve.tokenDefaults.cosVersion = *cosByte;
        }
        // Assigned unconditionally, so without --old-cos the start tokens get false whatever
        // tokenDefaults held.
        serve.tokenDefaults.oldCos = serveOldCos;
        return kov::sim::Serve(serve);
    }
    if (plugCmd->parsed()) {
        if (cosByte)
            plugOptions["cos"] = *cosByte;
        if (!serial.empty()) {
            const auto bytes = kov::FromHex(serial);
            // 16 hexadecimal digits decode to 8 bytes. The request carries the text as typed, not
            // the decoded bytes.
            if (!bytes || bytes->size() != 8) {
                return Fail("--serial takes 16 hexadecimal digits");
            }
            plugOptions["serial"] = serial;
        }
        if (plugOldCos)
            plugOptions["old_cos"] = true;
        if (chainOpt->count())
            plugOptions["chain_above"] = chainAbove;
        if (latencyOpt->count())
            plugOptions["latency_ms"] = latency;
        if (failNextOpt->count())
            plugOptions["fail_next"] = failNext;
        if (failRateOpt->count())
            plugOptions["fail_rate"] = failRate;
        if (seedOpt->count())
            plugOptions["seed"] = seed;
        if (unplugOpt->count())
            plugOptions["unplug_after"] = unplugAfter;
        if (resetOpt->count())
            plugOptions["reset_length"] = resetLength;
        if (busTypeOpt->count())
            plugOptions["bus_type"] = busType;
        if (!product.empty()) {
            // The normalised form is what the bus receives; an empty result means the text held a
            // character outside the allowed set.
            const std::string normal = kov::sim::NormaliseProduct(product);
            if (normal.empty()) {
                return Fail("--product may hold only letters, digits, blanks, '_', '.', '-'");
            }
            plugOptions["product"] = normal;
        }
        const auto reply = Ask(bus, {{"cmd", "plug"}, {"options", plugOptions}});
        if (!reply) {
            return 1;
        }
        // On success the bus's reply carries the new device's id, printed alone on one line for
        // scripts.
        std::cout << reply->at("id").get<uint32_t>() << "\n";
        return 0;
    }
    if (unplugCmd->parsed()) {
        if (!all && idOpt->count() == 0) {
            return Fail("unplug needs a device ID or --all");
        }
        const json request =
            all ? json{{"cmd", "unplug"}, {"all", true}} : json{{"cmd", "unplug"}, {"id", id}};
        return Ask(bus, request) ? 0 : 1;
    }
    if (listCmd->parsed()) {
        const auto reply = Ask(bus, {{"cmd", "list"}});
        if (!reply) {
            return 1;
        }
        // One device per line: id, device path and serial separated by tabs.
        for (const json& d : reply->at("devices")) {
            std::cout << d.at("id").get<uint32_t>() << "\t"
                      << d.at("device_path").get<std::string>() << "\t"
                      << d.at("serial").get<std::string>() << "\n";
        }
        return 0;
    }
    if (dumpCmd->parsed()) {
        const auto reply = Ask(bus, {{"cmd", "dump"}, {"id", id}});
        if (!reply) {
            return 1;
        }
        // Printed with two-space indentation, in reading order rather than the sorted order the
        // reply arrives in.
        std::cout << DumpForReading(reply->at("dump")).dump(2) << "\n";
        return 0;
    }
    // Reached only when none of the parsed checks above matched.
    return 1;
}
