// The engine library loaded with dlopen, as the front ends load it, on its Linux backend
// against a mocked kernel (umockdev): udev finds the tokens, the udev monitor reports them
// coming and going, and every command reaches a token model through SG_IO. Runs under
// umockdev-wrapper.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/token_identity.h"
#include "engine.h"
#include "kovinit.h"
#include "kovstation.h"
#include "platform.h"
#include "sim/in_process_bus.h"
#include "support/image_file.h"
#include "support/sha256_hex.h"
#include "support/token_dump.h"
#include "support/token_testbed.h"

namespace {

using kov::testing::KernelFault;
using kov::testing::Sha256Hex;
using kov::testing::TokenTestbed;
using nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(30);  // a hang fails instead of blocking ctest

// The engine library, loaded once: it picks its platform (here the native one) once.
InitFunctionList& Table() {
    static InitFunctionList* table = [] {
        unsetenv("KOVINIT_SIMBUS");
        void* library = dlopen(KOVINIT_PATH, RTLD_NOW);
        if (library == nullptr) {
            ADD_FAILURE() << dlerror();
            std::abort();
        }
        auto getList =
            reinterpret_cast<Init_GetFunctionList_t>(dlsym(library, "Init_GetFunctionList"));
        InitFunctionList* list = nullptr;
        if (getList == nullptr || getList(&list) != 1) {
            std::abort();
        }
        return list;
    }();
    return *table;
}

// The station table of the same library.
const KovStationFunctionList& StationTable() {
    static const KovStationFunctionList* table = [] {
        Table();  // loads the library with the environment it needs
        void* library = dlopen(KOVINIT_PATH, RTLD_NOW | RTLD_NOLOAD);
        auto getList = library == nullptr ? nullptr
                                          : reinterpret_cast<Station_GetFunctionList_t>(
                                                dlsym(library, "Station_GetFunctionList"));
        const KovStationFunctionList* list = nullptr;
        if (getList == nullptr || getList(&list) != 1) {
            std::abort();
        }
        return list;
    }();
    return *table;
}

// What a format leaves on the token, without what depends on the bus (path, counters).
json StoredState(json dump) {
    for (const char* key : {"id", "device_path", "stats"}) {
        dump.erase(key);
    }
    return dump;
}

class EngineOnTestbed : public ::testing::Test {
  protected:
    InitFunctionList& t = Table();
    TokenTestbed testbed;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kov_testbed_" + std::to_string(getpid()));

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override {
        t.Finalize();  // closes every descriptor before the testbed goes
        std::filesystem::remove_all(dir);
    }

    // WaitDeviceChange on its own thread; the test then changes the testbed.
    std::future<int> Wait() {
        return std::async(std::launch::async, [this] { return t.WaitDeviceChange(); });
    }
    static int Result(std::future<int>& wait) {
        if (wait.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "WaitDeviceChange did not return";
            std::abort();  // the thread cannot be left blocked inside the engine
        }
        return wait.get();
    }

    std::string WriteFile(const std::string& name, size_t size) {
        return kov::testing::WriteImageFile(dir / name, size);
    }
};

// PKI and a new CD-ROM image, by sectors (COS 0x12) and signed (COS 0x13). The token ends
// exactly as the same format leaves a token on the simulated bus.
TEST_F(EngineOnTestbed, FormatsATokenWithPkiAndImage) {
    const std::string image = WriteFile("image.iso", 5000);
    WriteFile("image.sig", 128);
    FormatParams params{};
    std::strcpy(params.tokenLabel, "Desk 3");
    std::strcpy(params.userPin, "2036");
    std::strcpy(params.isoPath, (dir / "image.iso").c_str());
    std::strcpy(params.sigPath, (dir / "image.sig").c_str());
    params.updateCdrom = 1;
    params.pkiInitialize = 1;
    params.customerNumber[3] = 7;

    for (const uint8_t cos : {0x12, 0x13}) {
        kov::sim::TokenOptions options;
        options.cosVersion = cos;
        options.serial = {'K', 'V', 'S', 0, 0, 0, 0, 9};  // the same on both buses
        const int other = testbed.AddOtherCdrom();        // present, and left alone
        const int token = testbed.AddToken(options);
        ASSERT_EQ(t.Initialize(), 1);
        ASSERT_EQ(t.OpenFirstDevice(), 1);
        ASSERT_EQ(t.FormatToken(params), Success) << int{cos};
        EXPECT_EQ(t.IsDeviceOpen(), 0);
        const json dump = testbed.Dump(token);
        EXPECT_EQ(dump["image"]["size"], image.size());
        EXPECT_EQ(dump["image"]["sha256"], Sha256Hex(image));
        EXPECT_EQ(dump["customer_number"], "00000007");
        EXPECT_EQ(dump["stats"]["mac_failures"], 0);
        EXPECT_EQ(dump["key_records"].size(), 21u);
        t.Finalize();
        testbed.Remove(token);
        testbed.Remove(other);

        // The same format through the engine on in-process tokens.
        const auto services = kov::platform::CreateNativeServices();
        kov::sim::InProcessBus bus(*services);
        const uint32_t id = bus.Plug(options);
        kov::operations::Engine engine(kov::platform::Platform{bus, *services});
        engine.Initialize();
        ASSERT_TRUE(engine.OpenFirstDevice());
        ASSERT_EQ(engine.FormatToken(params), kov::operations::OperationStatus::Ok);
        json expected;
        bus.WithToken(id, [&](kov::sim::Token& model) { expected = model.Dump(""); });
        engine.Finalize();
        EXPECT_TRUE(StoredState(dump) == StoredState(expected))
            << int{cos} << ": " << json::diff(StoredState(expected), StoredState(dump)).dump();
    }
}

TEST_F(EngineOnTestbed, HotPlugWakesWaitDeviceChange) {
    const int resident = testbed.AddToken();  // found at start, stays plugged
    ASSERT_EQ(t.Initialize(), 1);
    KovHandle none = KOV_INVALID_HANDLE;
    int kind = -1;
    ASSERT_EQ(t.WaitForDeviceEvent(0, &none, &kind), 1) << "starts the monitor";

    // An arrival becomes the current device.
    auto wait = Wait();
    const int first = testbed.AddToken();
    ASSERT_EQ(Result(wait), TOKEN_EVENT_ARRIVAL);
    EXPECT_EQ(t.IsDeviceOpen(), 1);
    EXPECT_EQ(t.FormatToken(FormatParams{}), Success);
    EXPECT_GT(testbed.Requests(first), 0u);

    // Its removal wakes the wait; once it is the current device again, that is cleared.
    wait = Wait();
    testbed.Remove(first);
    ASSERT_EQ(Result(wait), TOKEN_EVENT_REMOVAL);
    EXPECT_EQ(t.IsDeviceOpen(), 0);

    // Change events and drives that are no tokens wake nothing: the wait returns for the
    // token that follows them (a wake-up before would report the removal again).
    const int present = testbed.AddOtherCdrom();
    wait = Wait();
    testbed.Change(resident);
    testbed.Change(present);
    testbed.AddOtherCdrom();
    testbed.AddNonUsbDrive();
    const int second = testbed.AddToken();
    ASSERT_EQ(Result(wait), TOKEN_EVENT_ARRIVAL);
    const uint64_t before = testbed.Requests(second);
    EXPECT_EQ(t.FormatToken(FormatParams{}), Success);
    EXPECT_GT(testbed.Requests(second), before) << "the arrival is the current device";
    EXPECT_EQ(testbed.Requests(resident), 0u);

    // Removal of the current device.
    wait = Wait();
    const int third = testbed.AddToken();
    ASSERT_EQ(Result(wait), TOKEN_EVENT_ARRIVAL);
    EXPECT_EQ(t.IsDeviceOpen(), 1);
    wait = Wait();
    testbed.Remove(third);
    ASSERT_EQ(Result(wait), TOKEN_EVENT_REMOVAL);
    EXPECT_EQ(t.IsDeviceOpen(), 0);
    EXPECT_EQ(t.FormatToken(FormatParams{}), Failed);
}

// A token whose generic node becomes usable only after its block device was announced
// (that arrival cannot open it) arrives once the generic node is announced.
TEST_F(EngineOnTestbed, ATokenWhoseGenericNodeComesLateArrives) {
    ASSERT_EQ(t.Initialize(), 1);
    KovHandle arrived = KOV_INVALID_HANDLE;
    int kind = 0;
    ASSERT_EQ(t.WaitForDeviceEvent(0, &arrived, &kind), 1) << "starts the monitor";
    auto wait = Wait();
    const int late = testbed.AddToken({}, TokenTestbed::GenericReady::AfterBlock);
    // Events are handled in order: once this token's arrival is reported, the late
    // token's block device has been seen.
    const int marker = testbed.AddToken();
    ASSERT_EQ(Result(wait), TOKEN_EVENT_ARRIVAL);
    EXPECT_EQ(t.FormatToken(FormatParams{}), Success);
    EXPECT_GT(testbed.Requests(marker), 0u);
    EXPECT_EQ(testbed.Requests(late), 0u);

    testbed.AnnounceGenericNode(late);
    ASSERT_EQ(t.WaitForDeviceEvent(10000, &arrived, &kind), 1);
    ASSERT_EQ(kind, TOKEN_EVENT_ARRIVAL);
    ASSERT_NE(arrived, KOV_INVALID_HANDLE);
    const ApduCommand challenge{0x00, 0x84, 0x00, 0x00, 0, 8, nullptr};
    uint8_t response[8];
    uint32_t length = sizeof(response);
    EXPECT_EQ(t.TransmitApdu(arrived, &challenge, response, &length, nullptr, 0, SM_PLAIN), 0x9000);
    EXPECT_GT(testbed.Requests(late), 0u);
}

// A kernel fault that outlasts the reset's retries fails the format; the engine stays
// usable and the next format of the same token succeeds.
TEST_F(EngineOnTestbed, KernelFaultsFailTheFormatCleanly) {
    const int token = testbed.AddToken();
    ASSERT_EQ(t.Initialize(), 1);
    const KernelFault faults[] = {KernelFault::HostStatus, KernelFault::DriverStatus,
                                  KernelFault::CheckCondition, KernelFault::ResidBeyondLength,
                                  KernelFault::IoError};
    for (const KernelFault fault : faults) {
        ASSERT_EQ(t.OpenFirstDevice(), 1);
        testbed.InjectFault(token, fault, 5, 1);  // the reset goes out; its 5 reads fail
        EXPECT_EQ(t.FormatToken(FormatParams{}), Failed) << static_cast<int>(fault);
        EXPECT_EQ(t.IsDeviceOpen(), 0);
        ASSERT_EQ(t.OpenFirstDevice(), 1);
        EXPECT_EQ(t.FormatToken(FormatParams{}), Success) << static_cast<int>(fault);
    }

    // Unplugged without a word from udev: the node is gone at the next open.
    testbed.RemoveNodes(token);
    EXPECT_EQ(t.OpenFirstDevice(), 0);
    EXPECT_EQ(t.IsDeviceOpen(), 0);
}

// Four tokens formatted at once by one station, each on its own thread, over SG_IO on the
// real backend: the formats really overlap (each waits, inside its format, until all four
// have begun), and every token ends with its files and image, none crossed with another's.
TEST_F(EngineOnTestbed, AStationFormatsFourTokensAtOnce) {
    constexpr int kTokens = 4;
    const std::string image = WriteFile("image.iso", 3000);
    WriteFile("image.sig", 128);
    FormatParams params{};
    std::strcpy(params.userPin, "2036");
    std::strcpy(params.isoPath, (dir / "image.iso").c_str());
    std::strcpy(params.sigPath, (dir / "image.sig").c_str());
    params.updateCdrom = 1;
    params.pkiInitialize = 1;

    std::vector<int> drives;
    std::set<std::string> expectedIds;
    for (int n = 0; n < kTokens; ++n) {
        kov::sim::TokenOptions options;
        options.cosVersion = 0x13;
        options.serial = {'K', 'V', 'S', 0, 0, 0, 1, static_cast<uint8_t>(n)};
        drives.push_back(testbed.AddToken(options));
        expectedIds.insert(kov::devices::LowerAscii(testbed.DevicePath(drives.back())));
    }
    testbed.AddOtherCdrom();  // never reported, never formatted

    const KovStationFunctionList& st = StationTable();
    KovStation* station = nullptr;
    ASSERT_EQ(st.OpenStation(&station), KOV_STATION_OK);
    // The tokens present at the start come first, as arrivals.
    std::set<std::string> ids;
    while (ids.size() < kTokens) {
        KovStationEvent event{};
        event.size = sizeof(event);
        event.token.size = sizeof(event.token);
        ASSERT_EQ(st.WaitStationEvent(station, 10000, &event), KOV_STATION_OK);
        ASSERT_EQ(event.kind, TOKEN_EVENT_ARRIVAL);
        EXPECT_EQ(event.token.busType, 7u);
        ids.insert(event.token.id);
    }
    EXPECT_EQ(ids, expectedIds);

    // Each format's first progress report waits for the others' (at most kPatience).
    struct Overlap {
        std::mutex mutex;
        std::condition_variable all;
        int begun = 0;
        bool together = true;
    } overlap;
    struct Context {
        Overlap* overlap;
        bool first = true;
    };
    const KovProgressCallback progress = [](void* raw, uint32_t, uint64_t, uint64_t) {
        auto& context = *static_cast<Context*>(raw);
        if (!std::exchange(context.first, false)) {
            return;
        }
        Overlap& o = *context.overlap;
        std::unique_lock lock(o.mutex);
        ++o.begun;
        o.all.notify_all();
        if (!o.all.wait_for(lock, kPatience, [&] { return o.begun == kTokens; })) {
            o.together = false;
        }
    };
    std::vector<std::future<std::pair<int, int>>> formats;
    for (const std::string& id : ids) {
        formats.push_back(std::async(std::launch::async, [&, id] {
            Context context{&overlap};
            int result = -1;
            const int status =
                st.FormatStationToken(station, id.c_str(), &params, progress, &context, &result);
            return std::make_pair(status, result);
        }));
    }
    for (auto& format : formats) {
        ASSERT_EQ(format.wait_for(kPatience * 2), std::future_status::ready);
        EXPECT_EQ(format.get(), std::make_pair(KOV_STATION_OK, int{Success}));
    }
    EXPECT_TRUE(overlap.together) << "the formats ran one after another";
    EXPECT_EQ(st.CloseStation(station), KOV_STATION_OK);

    for (int n = 0; n < kTokens; ++n) {
        SCOPED_TRACE(n);
        const json dump = testbed.Dump(drives[n]);
        EXPECT_EQ(dump["image"]["sha256"], Sha256Hex(image));
        EXPECT_EQ(dump["stats"]["mac_failures"], 0);
        EXPECT_EQ(dump["key_records"].size(), 21u);
        EXPECT_EQ(kov::testing::SerialInInformationFile(dump), kov::testing::DumpSerial(dump))
            << "its own serial in its own information file";
    }
}

}  // namespace
