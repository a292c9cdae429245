// What the test bus itself costs: one plain exchange through the simbus backend and a
// kovsim daemon's Unix socket, per second.
#include <benchmark/benchmark.h>

#include <array>

#include "platform.h"
#include "support/simulated_bus.h"
#include "transport/token_channel.h"

namespace {

using namespace kov;

void BM_SimbusRoundTrip(benchmark::State& state) {
    testing::SimulatedBus bus(KOVSIM_PATH);
    if (!bus.Ready() || !bus.Plug()) {
        state.SkipWithError("kovsim did not start");
        return;
    }
    const auto simbus = platform::CreateSimbusBus(bus.Directory());
    const auto paths = simbus->EnumerateCdromPaths();
    if (!paths || paths->empty()) {
        state.SkipWithError("no token on the bus");
        return;
    }
    transport::TokenChannel channel(platform::Platform{*simbus, platform::ActiveServices()},
                                    simbus->OpenDevice(paths->front()), nullptr,
                                    transport::TokenChannel::Ownership::Owned);
    // This is the same READ SERIAL as in the exchange benchmark: class 0x80, INS 0xEA, P1 and P2
    // zero, and 8 bytes expected back.
    constexpr uint8_t kReadSerial[5] = {0x80, 0xEA, 0x00, 0x00, 0x08};
    std::array<uint8_t, 64> response{};
    for (auto _ : state) {
        // The length is reset to the buffer's size before every exchange, because it is passed by
        // pointer and may be changed by the exchange.
        uint32_t length = response.size();
        if (!channel.Exchange(kReadSerial, sizeof(kReadSerial), response.data(), &length).Ok()) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    // kIsRate divides the iteration count by the elapsed time, which gives exchanges per second.
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Real time is used because each exchange mostly waits on the kovsim daemon in another process,
// which this thread's CPU time would not show.
BENCHMARK(BM_SimbusRoundTrip)->UseRealTime();

}  // namespace
