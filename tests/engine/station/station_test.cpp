// A station context on the fake platform: which events it reports and when, how its claim
// keeps a second station off a token for one insertion, the busy answer, each format's own
// settings, and a close that ends waits and waits for formats. Wire behaviour and parallel
// formats against simulated tokens: tests/e2e/station_table_test.cpp.
#include "station/station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "engine/devices/token_paths.h"
#include "engine/operations/token_fixture.h"
#include "station/token_claims.h"
#include "support/fake_platform.h"

namespace kov::station {
namespace {

using testing::FakePlatform;
using testing::ScriptedToken;
using testing::TokenPath;
using Bytes = std::vector<uint8_t>;

// One station over a bus of its own, with the host services every desk shares (threads,
// named locks and claims, clock), as two station processes on one machine share them.
struct Desk {
    Desk(FakePlatform& host, SharedImageCache& images, const std::vector<std::string>& paths)
        : token(bus),
          devices(platform::Platform{bus, host}),
          station(platform::Platform{bus, host}, devices, images) {
        for (const std::string& path : paths) {
            bus.AddDevice({path});
        }
    }
    FakePlatform bus;
    ScriptedToken token;  // answers every format's commands
    devices::DeviceManager devices;
    Station station;
};

class StationOnFake : public ::testing::Test {
  protected:
    std::unique_ptr<Desk> OpenDesk(const std::vector<std::string>& paths) {
        auto desk = std::make_unique<Desk>(host, images, paths);
        EXPECT_EQ(desk->station.Open(), StationStatus::Ok);
        return desk;
    }
    // The next event, "arrival NAME ID" or "removal ID"; "" when none came.
    static std::string Next(Station& station) {
        StationEvent event;
        if (station.Wait(0, &event) != WaitResult::Event) {
            return "";
        }
        return event.kind == TOKEN_EVENT_ARRIVAL ? "arrival " + event.name + " " + event.id
                                                 : "removal " + event.id;
    }
    static StationFormat Format(Desk& desk, const std::string& id, FormatParams params = {}) {
        return desk.station.Format(id, params, nullptr);
    }

    FakePlatform host;
    SharedImageCache images;
};

TEST_F(StationOnFake, ReportsTheTokensPresentFirstThenEachArrivalAndRemovalInOrder) {
    const std::string other = "\\\\?\\usbstor#cdrom&ven_acme&prod_dvd&rev_1.00#1";
    auto desk = std::make_unique<Desk>(host, images, std::vector{TokenPath(1), TokenPath(2)});
    desk->bus.AddDevice({other});                        // another drive
    desk->bus.AddDevice({TokenPath(9), /*busType*/ 3});  // a token id, not on USB
    ASSERT_EQ(desk->station.Open(), StationStatus::Ok);
    Station& station = desk->station;
    EXPECT_EQ(Next(station), "arrival KX 0004 VSCR 1 " + TokenPath(1));
    EXPECT_EQ(Next(station), "arrival KX 0004 VSCR 2 " + TokenPath(2));
    EXPECT_EQ(Next(station), "");

    desk->bus.AddDevice({TokenPath(3)});
    ASSERT_TRUE(desk->bus.PushArrival(TokenPath(3)));
    ASSERT_TRUE(desk->bus.PushArrival(TokenPath(3)));  // told twice: one token
    ASSERT_TRUE(desk->bus.PushArrival(other));
    ASSERT_TRUE(desk->bus.PushRemoval(TokenPath(1)));
    ASSERT_TRUE(desk->bus.PushRemoval(TokenPath(1)));  // gone already
    ASSERT_TRUE(desk->bus.PushArrival(TokenPath(1)));  // back, under the first free name
    EXPECT_EQ(Next(station), "arrival KX 0004 VSCR 3 " + TokenPath(3));
    EXPECT_EQ(Next(station), "removal " + TokenPath(1));
    EXPECT_EQ(Next(station), "arrival KX 0004 VSCR 4 " + TokenPath(1));
    EXPECT_EQ(Next(station), "");

    std::vector<StationToken> tokens;
    ASSERT_EQ(station.Tokens(&tokens), StationStatus::Ok);
    std::vector<std::string> ids;
    for (const StationToken& token : tokens) {
        EXPECT_EQ(token.busType, platform::kBusTypeUsb);
        ids.push_back(token.name + " " + token.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"KX 0004 VSCR 2 " + TokenPath(2),
                                             "KX 0004 VSCR 3 " + TokenPath(3),
                                             "KX 0004 VSCR 4 " + TokenPath(1)}));
}

TEST_F(StationOnFake, WithoutHotplugTheStationDoesNotOpen) {
    Desk desk(host, images, {TokenPath(1)});
    desk.bus.hotplugUnavailable = true;
    EXPECT_EQ(desk.station.Open(), StationStatus::NoMonitor);
}

// A station's claim keeps every other station off the token until the token leaves that
// station; then the other may claim it, and the first gets it back only once the other
// lets go.
TEST_F(StationOnFake, AClaimHoldsForOneInsertionAgainstEveryOtherStation) {
    auto a = OpenDesk({TokenPath(1)});
    auto b = OpenDesk({TokenPath(1)});
    const std::string id = TokenPath(1);
    const std::string claim = TokenClaimName(id);

    StationFormat format = Format(*a, id);
    EXPECT_EQ(format.status, StationStatus::Ok);
    EXPECT_EQ(format.result, operations::OperationStatus::Ok);
    EXPECT_EQ(host.ClaimedNames(), std::vector<std::string>{claim});
    EXPECT_EQ(Format(*a, id).status, StationStatus::Ok) << "its own claim: formatted again";

    EXPECT_EQ(Format(*b, id).status, StationStatus::Claimed);
    EXPECT_TRUE(b->bus.Requests().empty()) << "nothing sent to a token another station holds";

    // The token leaves station A (re-plugged): A's claim ends, and B takes the token.
    ASSERT_TRUE(a->bus.PushRemoval(id));
    EXPECT_TRUE(host.ClaimedNames().empty());
    ASSERT_TRUE(a->bus.PushArrival(id));
    EXPECT_EQ(Format(*b, id).status, StationStatus::Ok);
    EXPECT_EQ(Format(*a, id).status, StationStatus::Claimed);
    ASSERT_TRUE(b->bus.PushRemoval(id));
    EXPECT_EQ(Format(*a, id).status, StationStatus::Ok);

    // Closing a station ends its claims.
    a->station.Close();
    EXPECT_TRUE(host.ClaimedNames().empty());
    EXPECT_EQ(Format(*a, id).status, StationStatus::Closed);
}

TEST_F(StationOnFake, ATokenSomeoneIsUsingIsBusyAtOnceWithNothingSent) {
    auto desk = OpenDesk({TokenPath(1)});
    const std::string id = TokenPath(1);
    // Another thread holds the token's device lock (a format of the nine-slot table, an
    // information read) until told.
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        auto channel = desk->devices.OpenChannel(id);
        const transport::ChannelHold hold = channel->Hold();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    desk->bus.ClearRequests();
    EXPECT_EQ(Format(*desk, id).status, StationStatus::Busy);
    EXPECT_TRUE(desk->bus.Requests().empty());
    EXPECT_TRUE(host.Sleeps().empty()) << "answered without waiting";
    release.set_value();
    holder.get();
    EXPECT_EQ(Format(*desk, id).status, StationStatus::Ok);
}

TEST_F(StationOnFake, OnlyTokensTheStationHasSeenAndCanClaimAreFormatted) {
    auto desk = OpenDesk({TokenPath(1)});
    desk->bus.AddDevice({TokenPath(2)});  // there, but no arrival reported yet
    EXPECT_EQ(Format(*desk, TokenPath(2)).status, StationStatus::NoToken);
    EXPECT_EQ(Format(*desk, "\\\\?\\no-such-device").status, StationStatus::NoToken);
    host.claimFails = true;
    EXPECT_EQ(Format(*desk, TokenPath(1)).status, StationStatus::Failed)
        << "a token that cannot be claimed is not formatted unclaimed";
    EXPECT_TRUE(desk->bus.Requests().empty());
    host.claimFails = false;
    // Ids are compared ignoring case, as the paths of arrivals are.
    std::string upper = TokenPath(1);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(Format(*desk, upper).status, StationStatus::Ok);
}

// The customer number of the PKI script's customer-number command (84 EC 02 00) of each
// format, in order.
std::vector<Bytes> PkiCustomerNumbers(const ScriptedToken& token) {
    std::vector<Bytes> numbers;
    bool resetSeen = false;
    for (const Bytes& command : token.Commands()) {
        if (command.size() == 5 && command[0] == 0x57) {
            resetSeen = true;  // a format starts; its first EC clears the number
            continue;
        }
        if (command.size() >= 9 && command[1] == 0xEC && command[2] == 0x02) {
            if (resetSeen) {
                resetSeen = false;
                continue;
            }
            numbers.emplace_back(command.begin() + 5, command.begin() + 9);
        }
    }
    return numbers;
}

TEST_F(StationOnFake, EachFormatTakesItsOwnSettingsNeverAPreviousCallsCustomerNumber) {
    auto desk = OpenDesk({TokenPath(1), TokenPath(2)});
    FormatParams numbered{};
    numbered.pkiInitialize = 1;
    numbered.customerNumber[3] = 5;
    FormatParams plain{};
    plain.pkiInitialize = 1;
    EXPECT_EQ(Format(*desk, TokenPath(1), numbered).result, operations::OperationStatus::Ok);
    EXPECT_EQ(Format(*desk, TokenPath(2), plain).result, operations::OperationStatus::Ok);
    EXPECT_EQ(PkiCustomerNumbers(desk->token), (std::vector<Bytes>{{0, 0, 0, 5}, {0, 0, 0, 0}}));
}

TEST_F(StationOnFake, CloseEndsWaitsRefusesNewCallsAndWaitsForTheFormatUnderWay) {
    auto desk = OpenDesk({TokenPath(1)});
    Station& station = desk->station;
    StationEvent event;
    ASSERT_EQ(station.Wait(0, &event), WaitResult::Event);  // the token present
    auto waiter = std::async(std::launch::async, [&] {
        StationEvent none;
        return station.Wait(-1, &none);
    });
    // A format that stops in its first command until released.
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
    desk->token.SetHandler([&](const Bytes&) {
        if (!once.exchange(true)) {
            inside.set_value();
            released.wait();
        }
        return Bytes{};
    });
    auto format =
        std::async(std::launch::async, [&] { return Format(*desk, TokenPath(1)).status; });
    inside.get_future().wait();
    auto closer = std::async(std::launch::async, [&] { station.Close(); });
    EXPECT_EQ(waiter.get(), WaitResult::Closed);
    // Close has begun: new calls are refused while the format still runs, and Close waits.
    std::vector<StationToken> tokens;
    EXPECT_EQ(station.Tokens(&tokens), StationStatus::Closed);
    EXPECT_EQ(Format(*desk, TokenPath(1)).status, StationStatus::Closed);
    EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Close returned while a format was still under way";
    release.set_value();
    EXPECT_EQ(format.get(), StationStatus::Ok);
    closer.get();
}

}  // namespace
}  // namespace kov::station
