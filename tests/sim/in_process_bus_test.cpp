// The in-process bus: the seam's device operations over real token models, with pauses
// and threads going to the platform it was given.
#include "sim/in_process_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_platform.h"
#include "support/recording_sink.h"

namespace kov::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Performs one APDU round trip as two pass-throughs with the same 10-byte CDB. An Out transfer
// sends the command, then an In transfer reads into a 4160-byte buffer that is cut to the bytes
// actually transferred. A failed send is returned without reading.
platform::PassThroughResult Exchange(InProcessBus& bus, KovHandle h, Bytes command, Bytes* answer) {
    platform::PassThroughRequest r;
    const uint8_t cdb[10] = {0xFF, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0x55};
    std::copy(cdb, cdb + 10, r.cdb);
    r.direction = platform::Direction::Out;
    r.data = command.data();
    r.transferLength = static_cast<uint32_t>(command.size());
    if (const platform::PassThroughResult sent = bus.ScsiPassThrough(h, r); !sent.Ok()) {
        return sent;
    }
    answer->assign(4160, 0);
    r.direction = platform::Direction::In;
    r.data = answer->data();
    r.transferLength = 4160;
    const platform::PassThroughResult received = bus.ScsiPassThrough(h, r);
    answer->resize(received.transferred);
    return received;
}

TEST(InProcessBus, DevicesExchangeHotplugAndLatencyThroughTheGivenPlatform) {
    kov::testing::FakePlatform fake;
    InProcessBus bus(fake);
    auto receiver = bus.CreateHotplugReceiver();
    testing::RecordingSink sink;
    std::atomic<bool> ready{false};
    // The receiver runs on a thread from the fake platform; waiting for its ready callback before
    // plugging lets the sink see both arrivals.
    auto thread = fake.StartThread([&] { receiver->Run(sink, [&] { ready = true; }); });
    ASSERT_NE(thread, nullptr);
    while (!ready) {
        std::this_thread::yield();
    }

    const uint32_t first = bus.Plug({.latencyMs = 30});
    const uint32_t drive = bus.Plug({.product = "dvd", .busType = 1});
    ASSERT_EQ(bus.EnumerateCdromPaths(),
              (std::vector<std::string>{bus.DevicePath(first), bus.DevicePath(drive)}));
    EXPECT_NE(bus.DevicePath(first).find("cdrom&ven_usb&prod_token_zaridezu&rev_1.00"),
              std::string::npos);

    // Opening with the upper-cased path still finds the token, so path lookup ignores case.
    std::string upper = bus.DevicePath(first);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const KovHandle h = bus.OpenDevice(upper);
    ASSERT_NE(h, KOV_INVALID_HANDLE);
    EXPECT_EQ(bus.QueryBusType(h), 7u);
    Bytes answer;
    ASSERT_TRUE(Exchange(bus, h, {0x80, 0xEA, 0x00, 0x00, 0x08}, &answer).Ok());
    // Eight serial bytes followed by the status word 90 00.
    EXPECT_EQ(answer, (Bytes{'K', 'V', 'S', 0, 0, 0, 0, 1, 0x90, 0x00}));
    // Once per exchange, for the command sent (not again for reading its answer back);
    // recorded, not slept.
    EXPECT_EQ(fake.Sleeps(), (std::vector<uint32_t>{30}));

    EXPECT_TRUE(bus.Unplug(first));
    // The handle outlives the token: exchanges on it then fail with ENODEV, it closes once only,
    // and a second unplug of the same id is refused.
    EXPECT_EQ(Exchange(bus, h, {0x80, 0xEA, 0x00, 0x00, 0x08}, &answer),
              platform::PassThroughResult::Os(ENODEV));
    EXPECT_TRUE(bus.CloseDevice(h));
    EXPECT_FALSE(bus.CloseDevice(h));
    EXPECT_FALSE(bus.Unplug(first));

    const KovHandle d = bus.OpenDevice(bus.DevicePath(drive));
    EXPECT_EQ(bus.QueryBusType(d), 1u);
    const std::string drivePath = bus.DevicePath(drive);

    // Three events in order: arrival of the token, arrival of the drive, then removal of the
    // token, whose path is not checked here.
    const std::vector<std::string> events = sink.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "arrival " + drivePath);
    EXPECT_EQ(events[2].rfind("removal ", 0), 0u);
    // The receiver thread has to end before sink, receiver and bus go out of scope, hence the spin
    // on Finished.
    receiver->Quit();
    while (!thread->Finished()) {
        std::this_thread::yield();
    }
}

}  // namespace
}  // namespace kov::sim
