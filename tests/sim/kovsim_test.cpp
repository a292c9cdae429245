// The kovsim program end to end: the daemon's sockets, its control commands, the shared
// response buffer seen from two connections, tokens served independently of each other,
// state across restarts and clean shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "kovsim/control_client.h"
#include "platform.h"
#include "simbus/simbus_protocol.h"
#include "support/simulated_bus.h"

namespace kov::sim {
namespace {

using kov::testing::SimulatedBus;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs kovsim with args and returns its exit status and standard output.
CommandResult RunKovsim(std::vector<std::string> args) {
    args.insert(args.begin(), KOVSIM_PATH);
    auto [status, out] = kov::testing::RunProgram(args);
    return {status, out};
}

std::string MakeTempDir() {
    std::string dir = "/tmp/kovsim-XXXXXX";
    return mkdtemp(dir.data()) == nullptr ? "" : dir;
}

constexpr const char* kHardwareId = "cdrom&ven_usb&prod_token_zaridezu&rev_1.00";

std::vector<std::vector<std::string>> Rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        rows.push_back(fields);
    }
    return rows;
}

std::vector<std::string> SocketFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_socket()) {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// Tunnel helpers over a simbus handle.
struct Wire {
    platform::DeviceBus& p;
    uint32_t timeoutSeconds = 2;
    platform::PassThroughResult Out(KovHandle h, const Bytes& command) {
        platform::PassThroughRequest r;
        const uint8_t cdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};
        std::copy(cdb, cdb + 10, r.cdb);
        r.direction = platform::Direction::Out;
        Bytes copy = command;
        r.data = copy.data();
        r.transferLength = static_cast<uint32_t>(copy.size());
        r.timeoutSeconds = timeoutSeconds;
        return p.ScsiPassThrough(h, r);
    }
    std::optional<Bytes> In(KovHandle h) {
        platform::PassThroughRequest r;
        const uint8_t cdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};
        std::copy(cdb, cdb + 10, r.cdb);
        r.direction = platform::Direction::In;
        Bytes buffer(4160);
        r.data = buffer.data();
        r.transferLength = 4160;
        r.timeoutSeconds = timeoutSeconds;
        const platform::PassThroughResult received = p.ScsiPassThrough(h, r);
        if (!received.Ok()) {
            return std::nullopt;
        }
        buffer.resize(received.transferred);
        return buffer;
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A raw connection to a socket of the bus, for what the engine's backend never does:
// sending requests without reading the answers. No wait lasts more than 30 s, so that a
// regression fails instead of hanging.
class RawClient {
  public:
    explicit RawClient(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
        const timeval limit{kWaitSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~RawClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Send(const std::string& bytes) { return platform::simbus::SendAll(fd_, bytes); }
    // Whether an answer (or the end of the connection) has begun to arrive.
    bool WaitReadable() {
        pollfd readable{fd_, POLLIN, 0};
        return poll(&readable, 1, kWaitSeconds * 1000) == 1;
    }
    // Exactly n bytes; nullopt when the connection ended first or the wait ran out.
    std::optional<std::string> Receive(size_t n) {
        std::string bytes(n, '\0');
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(fd_, bytes.data() + got, n - got, 0);
            if (r <= 0) {
                return std::nullopt;
            }
            got += static_cast<size_t>(r);
        }
        return bytes;
    }
    // Everything until the peer ends the connection; nullopt when the wait ran out.
    std::optional<std::string> ReceiveToEnd() {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t r = recv(fd_, buffer, sizeof(buffer), 0);
            if (r == 0) {
                return bytes;
            }
            if (r < 0) {
                return std::nullopt;
            }
            bytes.append(buffer, static_cast<size_t>(r));
        }
    }

  private:
    static constexpr int kWaitSeconds = 30;
    int fd_;
};

// A request frame reading one sector, or writing it with `data` (FE command block).
std::string SectorFrame(uint32_t sector, std::optional<std::string> data = std::nullopt) {
    namespace simbus = platform::simbus;
    std::string body(1, static_cast<char>(simbus::kOpPassThrough));
    body +=
        "\xFE"
        "KOVRA";
    for (int shift = 24; shift >= 0; shift -= 8) {
        body.push_back(static_cast<char>((sector >> shift) & 0xFF));
    }
    body.push_back(static_cast<char>(data ? simbus::kDirOut : simbus::kDirIn));
    simbus::PutU32(body, 2048);
    if (data) {
        body += *data;
    }
    std::string frame;
    simbus::PutU32(frame, static_cast<uint32_t>(body.size()));
    return frame + body;
}

// A saved token whose dump is about 512 KiB (more than a socket holds): an MF and four
// EFs of 65535 bytes.
json TokenWithLargeFiles(uint32_t id) {
    json files = json::array({{{"fid", 0x3F00},
                               {"type", 0},
                               {"parent", -1},
                               {"creation", std::string(82, '0')},
                               {"data", ""}}});
    for (int i = 0; i < 4; ++i) {
        files.push_back({{"fid", 0xA000 + i},
                         {"type", 2},
                         {"parent", 0},
                         {"creation", "0000FFFF" + std::string(30, '0')},
                         {"data", std::string(2 * 65535, 'C')}});
    }
    return {{"id", id},
            {"options",
             {{"cos", 0x13},
              {"serial", "4B56530000000001"},
              {"old_cos", false},
              {"chain_above", 0},
              {"latency_ms", 0},
              {"fail_next", 0},
              {"fail_rate", 0.0},
              {"seed", 0},
              {"unplug_after", 0},
              {"reset_length", 17},
              {"product", "token_zaridezu"},
              {"bus_type", 7}}},
            {"partition", ""},
            {"files", files},
            {"key_records", json::array()},
            {"customer_number", "00000000"},
            {"exchanges", 0},
            {"mac_failures", 0}};
}

TEST(Kovsim, ServePlugListUnplugDumpRoundTrip) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "3"});
    auto list = RunKovsim({"list", "--bus", bus.Directory()});
    ASSERT_EQ(list.exitCode, 0);
    auto rows = Rows(list.out);
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> serials;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_NE(rows[i][1].find(kHardwareId), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_socket(rows[i][1]));
        EXPECT_EQ(rows[i][2].size(), 16u);
        serials.insert(rows[i][2]);
    }
    EXPECT_EQ(serials.size(), 3u);

    const auto plug = RunKovsim(
        {"plug", "--bus", bus.Directory(), "--serial", "00112233445566AA", "--cos", "0x12"});
    ASSERT_EQ(plug.exitCode, 0);
    EXPECT_EQ(plug.out, "4\n");
    const auto dump = RunKovsim({"dump", "--bus", bus.Directory(), "4"});
    ASSERT_EQ(dump.exitCode, 0);
    const json d = json::parse(dump.out);
    EXPECT_EQ(d["serial"], "00112233445566AA");
    EXPECT_EQ(d["cos_version"], 0x12);
    EXPECT_EQ(d["customer_number"], "00000000");
    EXPECT_TRUE(d["files"].empty());
    EXPECT_EQ(d["image"]["size"], 0);
    EXPECT_EQ(d["stats"]["exchanges"], 0);

    EXPECT_EQ(RunKovsim({"unplug", "--bus", bus.Directory(), "2"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(rows[1][1]));
    rows = Rows(RunKovsim({"list", "--bus", bus.Directory()}).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "3");
    EXPECT_NE(RunKovsim({"unplug", "--bus", bus.Directory(), "2"}).exitCode, 0);
    EXPECT_NE(RunKovsim({"dump", "--bus", bus.Directory(), "2"}).exitCode, 0);
    EXPECT_EQ(RunKovsim({"unplug", "--bus", bus.Directory(), "--all"}).exitCode, 0);
    EXPECT_EQ(RunKovsim({"list", "--bus", bus.Directory()}).out, "");
    EXPECT_EQ(SocketFiles(bus.Directory()), std::vector<std::string>{"control.sock"});

    // No daemon: list fails; a directory too long for socket addresses is refused.
    EXPECT_NE(RunKovsim({"list", "--bus", "/tmp/kovsim-no-such-bus"}).exitCode, 0);
    EXPECT_NE(RunKovsim({"serve", "--bus", "/tmp/" + std::string(90, 'd')}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists("/tmp/" + std::string(90, 'd')));
    // A second daemon on the same bus is refused while the first runs.
    EXPECT_NE(RunKovsim({"serve", "--bus", bus.Directory()}).exitCode, 0);
    EXPECT_TRUE(bus.Running());
}

TEST(Kovsim, TwoConnectionsShareOneResponseBufferAndTraceIsWritten) {
    const std::string trace = MakeTempDir() + "/trace.jsonl";
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1", "--trace", trace});
    auto simbus = platform::CreateSimbusBus(bus.Directory());
    const auto paths = simbus->EnumerateCdromPaths();
    ASSERT_TRUE(paths && paths->size() == 1);
    const KovHandle a = simbus->OpenDevice((*paths)[0]);
    const KovHandle b = simbus->OpenDevice((*paths)[0]);
    ASSERT_NE(a, KOV_INVALID_HANDLE);
    ASSERT_NE(b, KOV_INVALID_HANDLE);
    EXPECT_EQ(simbus->QueryBusType(a), 7u);

    Wire wire{*simbus};
    // A asks for the serial, B for the customer number before A reads: A gets B's answer.
    ASSERT_TRUE(wire.Out(a, {0x80, 0xEA, 0x00, 0x00, 0x08}).Ok());
    ASSERT_TRUE(wire.Out(b, {0x80, 0xFC, 0x02, 0x00, 0x04}).Ok());
    EXPECT_EQ(wire.In(a), (Bytes{0, 0, 0, 0, 0x90, 0x00}));
    // Serialised, each gets its own.
    ASSERT_TRUE(wire.Out(a, {0x80, 0xEA, 0x00, 0x00, 0x08}).Ok());
    EXPECT_EQ(wire.In(a), (Bytes{'K', 'V', 'S', 0, 0, 0, 0, 1, 0x90, 0x00}));
    simbus->CloseDevice(a);
    simbus->CloseDevice(b);

    std::ifstream in(trace);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], (json{{"token", 1},
                              {"cdb", "FF4B4F56524100000055"},
                              {"dir", "out"},
                              {"data", "80EA000008"},
                              {"ok", true}}));
    EXPECT_EQ(lines[2]["dir"], "in");
    EXPECT_EQ(lines[2]["data"], "000000009000");
    std::filesystem::remove_all(std::filesystem::path(trace).parent_path());
}

TEST(Kovsim, SigtermRemovesSocketsAndStateSurvivesRestart) {
    const std::string stateDir = MakeTempDir();
    const std::string state = stateDir + "/bus.json";
    const std::string dir = MakeTempDir();
    {
        SimulatedBus bus(KOVSIM_PATH, {"--tokens", "2", "--state", state}, dir);
        auto simbus = platform::CreateSimbusBus(dir);
        const KovHandle h = simbus->OpenDevice((*simbus->EnumerateCdromPaths())[1]);
        platform::PassThroughRequest r;
        const uint8_t cdb[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0};
        std::copy(cdb, cdb + 10, r.cdb);
        r.direction = platform::Direction::Out;
        Bytes sector(100, 0x5A);
        r.data = sector.data();
        r.transferLength = 100;
        ASSERT_TRUE(simbus->ScsiPassThrough(h, r).Ok());
        simbus->CloseDevice(h);
        ASSERT_EQ(SocketFiles(dir).size(), 3u);
        EXPECT_EQ(bus.Stop(), 0);
        EXPECT_TRUE(SocketFiles(dir).empty());

        bus.Start({"--tokens", "2", "--state", state});
        const auto rows = Rows(RunKovsim({"list", "--bus", dir}).out);
        ASSERT_EQ(rows.size(), 2u);  // the saved tokens, not two more
        const json d = json::parse(RunKovsim({"dump", "--bus", dir, "2"}).out);
        EXPECT_EQ(d["image"]["size"], 100);
        EXPECT_EQ(RunKovsim({"plug", "--bus", dir}).out, "3\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    std::filesystem::remove_all(stateDir);
}

TEST(Kovsim, InjectedFaultsAndForeignDevices) {
    SimulatedBus bus(KOVSIM_PATH, {});
    ASSERT_EQ(
        RunKovsim({"plug", "--bus", bus.Directory(), "--product", "DVD Writer", "--bus-type", "1"})
            .out,
        "1\n");
    ASSERT_EQ(
        RunKovsim({"plug", "--bus", bus.Directory(), "--unplug-after", "1", "--fail-next", "1"})
            .out,
        "2\n");
    EXPECT_NE(RunKovsim({"plug", "--bus", bus.Directory(), "--product", "bad/name"}).exitCode, 0);
    EXPECT_NE(RunKovsim({"plug", "--bus", bus.Directory(), "--serial", "123"}).exitCode, 0);

    auto simbus = platform::CreateSimbusBus(bus.Directory());
    const auto paths = *simbus->EnumerateCdromPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0].find("cdrom&ven_usb&prod_dvd_writer&rev_1.00"), std::string::npos);
    const KovHandle drive = simbus->OpenDevice(paths[0]);
    EXPECT_EQ(simbus->QueryBusType(drive), 1u);
    simbus->CloseDevice(drive);

    const KovHandle token = simbus->OpenDevice(paths[1]);
    Wire wire{*simbus};
    // --fail-next 1: the simulated device does not complete the request.
    EXPECT_EQ(wire.Out(token, {0x80, 0xEA, 0x00, 0x00, 0x08}),
              platform::PassThroughResult::Of(platform::PassThroughStatus::NotCompleted));
    ASSERT_TRUE(wire.Out(token, {0x80, 0xEA, 0x00, 0x00, 0x08}).Ok());
    EXPECT_TRUE(wire.In(token).has_value());
    // One exchange done: the token has left the bus.
    EXPECT_FALSE(wire.In(token).has_value());
    EXPECT_EQ(simbus->EnumerateCdromPaths()->size(), 1u);
    simbus->CloseDevice(token);
}

// What a faulty or hostile client can send the bus: every request and option is refused
// with a reason naming the field, nothing is cut to fit, no id wraps onto another token.
TEST(Kovsim, HostileRequestsAndOptionsAreRefusedWithAReason) {
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "1"});
    ASSERT_TRUE(bus.Ready());
    struct Case {
        json request;
        std::string reason;  // part of the error text
    };
    const Case cases[] = {
        {{{"cmd", "unplug"}, {"id", 4294967297ULL}}, "id must be at most 4294967295"},
        {{{"cmd", "dump"}, {"id", -1}}, "id must be a whole number"},
        {{{"cmd", "dump"}, {"id", 0}}, "id must be a token id"},
        {{{"cmd", "plug"}, {"options", json::array({1, 2})}}, "options must be a JSON object"},
        {{{"cmd", "plug"}, {"options", {{"cos", 4096}}}}, "cos must be at most 255"},
        {{{"cmd", "plug"}, {"options", {{"latency_ms", -5}}}}, "latency_ms must be a whole number"},
        {{{"cmd", "plug"}, {"options", {{"latency_ms", 4000000000ULL}}}},
         "latency_ms must be at most 60000"},
        {{{"cmd", "plug"}, {"options", {{"reset_length", 4294967313ULL}}}},
         "reset_length must be at most 4160"},
        {{{"cmd", "plug"}, {"options", {{"fail_next", 1.5}}}}, "fail_next must be a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        std::string error;
        const auto reply = ControlRequest(bus.Directory(), c.request, &error);
        ASSERT_TRUE(reply.has_value()) << error;
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_NE(reply->value("error", "").find(c.reason), std::string::npos) << reply->dump();
    }
    EXPECT_EQ(bus.List().size(), 1u) << "token 1 is still there, nothing else was plugged";
    for (const char* latency : {"-5", "60001"}) {
        EXPECT_NE(RunKovsim({"plug", "--bus", bus.Directory(), "--latency-ms", latency}).exitCode,
                  0)
            << latency;
    }
    EXPECT_EQ(bus.List().size(), 1u);

    // A state path that is a directory: refused with a message, not an abort.
    const std::string stateDir = MakeTempDir();
    EXPECT_EQ(RunKovsim({"serve", "--bus", stateDir + "/bus", "--state", stateDir}).exitCode, 1);
    // A refused start leaves the state file as it found it.
    const std::string damaged = stateDir + "/damaged.json";
    std::ofstream(damaged) << "not a bus\n";
    EXPECT_EQ(RunKovsim({"serve", "--bus", stateDir + "/bus", "--state", damaged}).exitCode, 1);
    EXPECT_EQ(ReadFile(damaged), "not a bus\n");

    // The last 32-bit id is given out once; after it, plugging is refused.
    const std::string state = stateDir + "/bus.json";
    std::ofstream(state) << R"({"version":1,"next_id":4294967295,"tokens":[]})"
                         << "\n";
    SimulatedBus last(KOVSIM_PATH, {"--state", state});
    ASSERT_TRUE(last.Ready());
    EXPECT_EQ(RunKovsim({"plug", "--bus", last.Directory()}).out, "4294967295\n");
    EXPECT_NE(RunKovsim({"plug", "--bus", last.Directory()}).exitCode, 0);
    EXPECT_EQ(last.List().size(), 1u);
    // A second bus refused on the same directory does not overwrite the first one's state.
    EXPECT_EQ(RunKovsim({"serve", "--bus", last.Directory(), "--state", state}).exitCode, 1);
    EXPECT_EQ(json::parse(ReadFile(state))["tokens"].size(), 1u);
    for (const std::string& name : SocketFiles(last.Directory())) {
        EXPECT_NE(name.rfind("tok0", 0), 0u) << name;
    }
    std::filesystem::remove_all(stateDir);
}

// One token's latency, long model operations, a client of it that never reads its answers,
// or a control client that never reads its reply, delay no other token's exchanges. The
// stalled clients are checked afterwards to have lost nothing: a bus that stalled on them
// would have had to give up their connections before serving anyone else.
TEST(Kovsim, NoTokenOrClientDelaysAnotherTokensExchanges) {
    const std::string stateDir = MakeTempDir();
    const std::string state = stateDir + "/bus.json";
    std::ofstream(state) << json{{"version", 1},
                                 {"next_id", 2},
                                 {"tokens", {TokenWithLargeFiles(1)}}}
                         << "\n";
    SimulatedBus bus(KOVSIM_PATH, {"--tokens", "3", "--state", state});
    ASSERT_TRUE(bus.Ready());
    ASSERT_EQ(bus.Plug({"--latency-ms", "60000"}), 4u);
    auto simbus = platform::CreateSimbusBus(bus.Directory());
    const auto paths = *simbus->EnumerateCdromPaths();
    ASSERT_EQ(paths.size(), 4u);

    // Token 2 gets a sector to read back and a 1 MiB partition, which every dump hashes
    // and every state save writes out.
    const KovHandle busy = simbus->OpenDevice(paths[1]);
    const Bytes pattern(2048, 0xA5);
    for (const uint32_t sector : {0u, 511u}) {
        platform::PassThroughRequest r;
        const uint8_t cdb[10] = {0xFE,
                                 'K',
                                 'O',
                                 'V',
                                 'R',
                                 'A',
                                 0,
                                 0,
                                 static_cast<uint8_t>(sector >> 8),
                                 static_cast<uint8_t>(sector)};
        std::copy(cdb, cdb + 10, r.cdb);
        r.direction = platform::Direction::Out;
        Bytes data = pattern;
        r.data = data.data();
        r.transferLength = 2048;
        r.timeoutSeconds = 30;
        ASSERT_TRUE(simbus->ScsiPassThrough(busy, r).Ok());
    }
    simbus->CloseDevice(busy);

    // A client of token 2 sends 400 reads (about 800 KiB of answers, more than a socket
    // holds) and reads none of the answers yet.
    constexpr int kFlood = 400;
    RawClient flooder(paths[1]);
    std::string requests;
    for (int i = 0; i < kFlood; ++i) {
        requests += SectorFrame(0);
    }
    ASSERT_TRUE(flooder.Send(requests));
    ASSERT_TRUE(flooder.WaitReadable());
    // A control client asks for token 1's dump (about 512 KiB) and does not read it yet.
    RawClient dumpReader(bus.Directory() + "/control.sock");
    ASSERT_TRUE(dumpReader.Send(R"({"cmd":"dump","id":1})"
                                "\n"));
    ASSERT_TRUE(dumpReader.WaitReadable());
    // Token 4 holds back its answer to a sector written for a minute.
    RawClient held(paths[3]);
    ASSERT_TRUE(held.Send(SectorFrame(0, std::string(2048, '\x5A'))));
    // And token 2 is kept busy being dumped.
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::atomic<int> failedDumps{0};
    std::thread dumper([&] {
        while (!stop) {
            const auto reply =
                ControlRequest(bus.Directory(), {{"cmd", "dump"}, {"id", 2}}, nullptr);
            ++(reply && (*reply)["ok"] == true ? dumps : failedDumps);
        }
    });

    // Meanwhile token 3 answers exchange after exchange, and the control socket answers.
    const KovHandle h = simbus->OpenDevice(paths[2]);
    Wire wire{*simbus, 30};
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(wire.Out(h, {0x80, 0xEA, 0x00, 0x00, 0x08}).Ok()) << i;
        ASSERT_EQ(wire.In(h), (Bytes{'K', 'V', 'S', 0, 0, 0, 0, 3, 0x90, 0x00})) << i;
    }
    simbus->CloseDevice(h);
    EXPECT_EQ(bus.List().size(), 4u);
    stop = true;
    dumper.join();
    EXPECT_GT(dumps.load(), 0);
    EXPECT_EQ(failedDumps.load(), 0);

    // The client of token 2 then reads every answer, in order and whole.
    for (int i = 0; i < kFlood; ++i) {
        const auto answer = flooder.Receive(8 + 2048);
        ASSERT_TRUE(answer.has_value()) << "answer " << i << " was lost";
        EXPECT_EQ(answer->substr(0, 8), std::string("\x04\x08\0\0\0\0\0\0", 8)) << i;
        EXPECT_EQ(answer->substr(8), std::string(2048, '\xA5')) << i;
    }
    // The control client gets the whole dump.
    const auto text = dumpReader.ReceiveToEnd();
    ASSERT_TRUE(text.has_value());
    const json dump = json::parse(*text, nullptr, false);
    ASSERT_FALSE(dump.is_discarded()) << "a cut reply of " << text->size() << " bytes";
    ASSERT_EQ(dump["dump"]["files"].size(), 5u);
    EXPECT_EQ(dump["dump"]["files"][4]["data"], std::string(2 * 65535, 'C'));
    // Token 4 still holds its answer back; unplugging it ends its connection at once.
    const auto unplugged = ControlRequest(bus.Directory(), {{"cmd", "unplug"}, {"id", 4}}, nullptr);
    ASSERT_TRUE(unplugged && (*unplugged)["ok"] == true);
    EXPECT_EQ(held.ReceiveToEnd(), std::optional<std::string>(""));
    EXPECT_FALSE(std::filesystem::exists(paths[3]));

    EXPECT_EQ(bus.Stop(), 0);
    const json saved = json::parse(ReadFile(state));
    ASSERT_EQ(saved["tokens"].size(), 3u);
    EXPECT_EQ(saved["tokens"][1]["partition"].get<std::string>().size(), 2u * 512 * 2048);
    std::filesystem::remove_all(stateDir);
}

}  // namespace
}  // namespace kov::sim
