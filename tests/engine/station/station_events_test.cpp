// A station's event queue: every event handed out once, in order, and a close that ends
// every wait.
#include "station/station_events.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "kovinit.h"

namespace kov::station {
namespace {

TEST(StationEvents, HandsEveryEventOutOnceInTheOrderItCame) {
    StationEvents events;
    constexpr int kEvents = 5000;
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            events.Push({i % 2 == 0 ? uint32_t{TOKEN_EVENT_ARRIVAL} : uint32_t{TOKEN_EVENT_REMOVAL},
                         "token" + std::to_string(i), "", 0});
        }
    });
    for (int i = 0; i < kEvents; ++i) {
        StationEvent event;
        ASSERT_EQ(events.Wait(5000, &event), WaitResult::Event) << i;
        ASSERT_EQ(event.id, "token" + std::to_string(i));
    }
    producer.join();
    StationEvent none;
    EXPECT_EQ(events.Wait(0, &none), WaitResult::TimedOut);
}

TEST(StationEvents, CloseEndsAWaitingThreadAndEveryLaterWait) {
    StationEvents events;
    auto waiter = std::async(std::launch::async, [&] {
        StationEvent event;
        return events.Wait(-1, &event);  // no limit: only the close ends it
    });
    events.Close();
    EXPECT_EQ(waiter.get(), WaitResult::Closed);
    events.Push({TOKEN_EVENT_ARRIVAL, "late", "", 0});
    StationEvent event;
    EXPECT_EQ(events.Wait(-1, &event), WaitResult::Closed);
}

}  // namespace
}  // namespace kov::station
