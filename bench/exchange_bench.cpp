// What the engine adds to one exchange: TransmitApdu through an engine over an in-process
// token with no latency, against the same commands handed straight to the token model.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_support.h"
#include "platform.h"
#include "sim/token.h"
#include "token_commands.h"
#include "transport/apdu.h"

namespace {

using namespace kov;

// READ SERIAL: a plain command with 8 bytes of data back.
constexpr ApduCommand kPlain{0x80, 0xEA, 0x00, 0x00, 0, 8, nullptr};
constexpr std::array<uint8_t, 4> kCustomer{0, 0, 0, 0};
// SET customer number under SM_MAC with the transport key: GET CHALLENGE, then the command
// with its MAC.
const ApduCommand kSecured{0x84, 0xEC, 0x02, 0x00, 4, 0, kCustomer.data()};

void BM_Exchange_Engine(benchmark::State& state, bool secured) {
    bench::EngineOnBus engine;
    const KovHandle device = engine.OpenFirstHandle();
    std::array<uint8_t, 64> response{};
    for (auto _ : state) {
        uint32_t length = response.size();
        const int sw =
            secured ? engine.Engine().TransmitApdu(device, &kSecured, nullptr, nullptr,
                                                   operations::TRANSPORT_KEY.data(), 8, SM_MAC)
                    : engine.Engine().TransmitApdu(device, &kPlain, response.data(), &length,
                                                   nullptr, 0, SM_PLAIN);
        if (sw != 0x9000) {
            state.SkipWithError("the token refused the command");
            break;
        }
    }
    state.counters["exchanges_per_op"] = secured ? 2 : 1;
}

// The token model alone: the same command bytes (the secured one with the MAC the engine
// computed for one challenge; the model checks a MAC whether or not it matches, so the
// work is the same).
void BM_Exchange_Bare(benchmark::State& state, bool secured) {
    sim::Token token(1, {});
    const std::vector<uint8_t> plain{0x80, 0xEA, 0x00, 0x00, 0x08};
    const std::vector<uint8_t> challenge{0x00, 0x84, 0x00, 0x00, 0x08};
    const std::vector<uint8_t> command{0x84, 0xEC, 0x02, 0x00, 0x08, 0, 0, 0, 0, 1, 2, 3, 4};
    for (auto _ : state) {
        if (secured) {
            benchmark::DoNotOptimize(token.Command(challenge));
            benchmark::DoNotOptimize(token.Command(command));
        } else {
            benchmark::DoNotOptimize(token.Command(plain));
        }
    }
    state.counters["exchanges_per_op"] = secured ? 2 : 1;
}

// The machine-wide device lock every exchange takes and releases (on Linux a lock file
// and two flock calls): part of the engine's cost above, shown on its own.
void BM_DeviceLock(benchmark::State& state) {
    const auto services = platform::CreateNativeServices();
    const auto lock = services->CreateNamedLock("kov_bench_lock");
    if (!lock) {
        state.SkipWithError("no lock");
        return;
    }
    for (auto _ : state) {
        lock->Acquire();
        lock->Release();
    }
}

BENCHMARK_CAPTURE(BM_Exchange_Engine, plain, false);
BENCHMARK_CAPTURE(BM_Exchange_Bare, plain, false);
BENCHMARK_CAPTURE(BM_Exchange_Engine, sm_mac, true);
BENCHMARK_CAPTURE(BM_Exchange_Bare, sm_mac, true);
BENCHMARK(BM_DeviceLock);

}  // namespace
