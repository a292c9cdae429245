// One side of the two-process lock test: opens the first token on a simulated bus through
// a DeviceManager and, after a start byte on standard input, runs chained exchanges
// through the locked exchange of the token's channel, counting replies that are not its
// own.
//
//   exchange_load BUS_DIR serial|challenge COUNT [unlocked]
//                          prints "ready", then "wrong N"; with "unlocked" the channel is
//                          built without the device lock (what the lock prevents)
//   exchange_load BUS_DIR hold
//                          takes the device lock, prints "held", and waits to be killed
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "platform.h"

namespace {

using kov::devices::DeviceManager;

const uint8_t kSerialCommand[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
const uint8_t kChallengeCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};

std::vector<uint8_t> Exchange(kov::transport::TokenChannel& channel, const uint8_t* command) {
    uint8_t response[300];
    uint32_t length = sizeof(response);
    if (!channel.LockedExchange(command, 5, response, &length).Ok()) {
        return {};
    }
    return std::vector<uint8_t>(response, response + length);
}

int Fail(const char* message) {
    std::fprintf(stderr, "exchange_load: %s\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Fail(
            "usage: exchange_load BUS_DIR serial|challenge COUNT [unlocked] | BUS_DIR hold");
    }
    const std::string mode = argv[2];
    auto bus = kov::platform::CreateSimbusBus(argv[1]);
    kov::platform::HostServices& services = kov::platform::ActiveServices();
    const kov::platform::Platform simbus{*bus, services};
    DeviceManager manager(simbus);
    manager.InitializeDevices();
    KovHandle device = KOV_INVALID_HANDLE;
    if (manager.OpenToken("KX 0004 VSCR 1", &device) != kov::devices::DeviceStatus::Ok) {
        return Fail("no token on the bus");
    }
    if (mode == "hold") {
        const auto names = manager.LockNames();
        auto lock = names.size() == 1 ? services.CreateNamedLock(names.front()) : nullptr;
        if (!lock || !lock->Acquire()) {
            return Fail("cannot take the device lock");
        }
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    if (argc < 4) {
        return Fail("missing COUNT");
    }
    const int count = std::atoi(argv[3]);
    const bool unlocked = argc > 4 && std::string(argv[4]) == "unlocked";
    kov::transport::TokenChannel channel =
        unlocked ? kov::transport::TokenChannel(simbus, device, nullptr)
                 : manager.ChannelOf(device);
    // Alone on the bus (the test starts the other side after "ready"): the token's serial.
    const std::vector<uint8_t> serial = Exchange(channel, kSerialCommand);
    if (serial.size() != 10) {
        return Fail("cannot read the serial");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char start;
    if (read(STDIN_FILENO, &start, 1) != 1) {
        return Fail("no start signal");
    }
    const bool serialMode = mode == "serial";
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
        const auto reply = Exchange(channel, serialMode ? kSerialCommand : kChallengeCommand);
        // A serial read must bring the serial back; a challenge must be 8 bytes and 90 00
        // that are not the serial (a random challenge equals it with probability 2^-64).
        const bool own = serialMode ? reply == serial
                                    : reply.size() == 10 && reply[8] == 0x90 && reply[9] == 0x00 &&
                                          !std::equal(reply.begin(), reply.end(), serial.begin());
        if (!own) {
            ++wrong;
        }
    }
    std::printf("wrong %d\n", wrong);
    return 0;
}
