// The token channel against the scripted fake platform: the exchange, GET RESPONSE
// chaining, retries, the lock discipline, holds, the sector write and the handle's owner.
#include "transport/token_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace kov::transport {
namespace {

using kov::platform::Direction;
using kov::testing::FakePlatform;
using kov::testing::LoggedRequest;
using kov::testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// An arbitrary handle value that each request must carry unchanged, as
// SendsTheTunnelBlockOutThenReadsTheReply checks.
const KovHandle kDevice = reinterpret_cast<KovHandle>(intptr_t{42});
// The command block that both the write and the read of an exchange carry.
const Bytes kApduCdb = {0xFF, 'K', 'O', 'V', 'R', 'A', 0x00, 0x00, 0x00, 0x55};
// A 7-byte command used as the payload of most exchanges.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
// The OS error that a scripted failure reports unless a case picks another.
constexpr int kEio = 5;

// A reply with no error and no data: how the fake acknowledges a successful write phase.
ScriptedReply Ok() {
    return {};
}
// What an exchange answers.
const TransportResult kOk{};
const TransportResult kTooSmall = TransportResult::Of(TransportStatus::TooSmall);
const TransportResult kNoBuffer = TransportResult::Of(TransportStatus::NoBuffer);
const TransportResult kRefused = TransportResult::Of(TransportStatus::Refused);
const TransportResult kGetResponseFailed = TransportResult::Of(TransportStatus::GetResponseFailed);
const TransportResult kReadBackDiffers = TransportResult::Of(TransportStatus::ReadBackDiffers);
// A request that failed every attempt, the last with this OS error.
TransportResult BusFailed(int error = kEio) {
    return TransportResult::PassThrough(platform::PassThroughResult::Os(error));
}

// A request that fails with this OS error and returns no data.
ScriptedReply Fail(int error = kEio) {
    return {error, {}};
}
// A successful request whose read returns these bytes.
ScriptedReply Reply(Bytes bytes) {
    return {0, std::move(bytes)};
}

// Counts the lock's use and checks it is always released by its holder. TryAcquire finds
// it busy for the first busyTries attempts.
class CountingLock : public ExchangeLock {
  public:
    // Depth counts nested holds, and maxDepth keeps the deepest, so a test can see whether an
    // exchange re-enters a lock that is already held.
    void Acquire() override {
        ++acquired;
        ++depth;
        maxDepth = std::max(maxDepth, depth);
    }
    // With busyTries 2, tries 1 and 2 report busy and try 3 acquires, counting as a normal
    // Acquire.
    bool TryAcquire() override {
        ++tries;
        if (tries <= busyTries) {
            return false;
        }
        Acquire();
        return true;
    }
    void Release() override {
        ++released;
        --depth;
    }
    // tries counts every TryAcquire, including the ones that found the lock busy.
    int acquired = 0, released = 0, depth = 0, maxDepth = 0, tries = 0, busyTries = 0;
};

// The channel gets no lock, and with the default ownership its handle is not closed, as
// TokenChannelHandle shows.
TokenChannel Unlocked(FakePlatform& fake) {
    return TokenChannel(fake, kDevice, nullptr);
}

class Exchange : public ::testing::Test {
  protected:
    // Runs one exchange of cmd, unlocked or through LockedExchange, into a buffer of capacity.
    TransportResult Run(const Bytes& cmd, uint32_t capacity, bool locked = false,
                        std::shared_ptr<ExchangeLock> lock = nullptr) {
        // The 0xCC fill shows which bytes an exchange actually wrote.
        response_.assign(capacity, 0xCC);
        // On entry length_ is the capacity; afterwards it holds the bytes stored, or the size
        // needed when the reply is too large.
        length_ = capacity;
        // An empty command goes in as a null pointer with size 0.
        const uint8_t* data = cmd.empty() ? nullptr : cmd.data();
        const auto size = static_cast<uint32_t>(cmd.size());
        // A fresh channel for each run, taking any lock the caller passes.
        TokenChannel channel(fake_, kDevice, std::move(lock));
        return locked ? channel.LockedExchange(data, size, response_.data(), &length_)
                      : channel.Exchange(data, size, response_.data(), &length_);
    }
    // Meaningful only when length_ does not exceed the capacity, since it slices response_.
    Bytes Stored() const { return Bytes(response_.begin(), response_.begin() + length_); }
    // Keeps only the read-phase requests from the fake's log.
    std::vector<LoggedRequest> Reads() const {
        std::vector<LoggedRequest> reads;
        for (const auto& r : fake_.Requests()) {
            if (r.direction == Direction::In) {
                reads.push_back(r);
            }
        }
        return reads;
    }

    FakePlatform fake_;
    Bytes response_;
    uint32_t length_ = 0;
};

// A successful exchange makes exactly two requests: an Out request carrying the command, sized to
// it, with a 2-second timeout, and then an In request for MAX_TUNNEL_LENGTH bytes with a
// 100-second timeout, with no pauses between them.
TEST_F(Exchange, SendsTheTunnelBlockOutThenReadsTheReply) {
    fake_.QueueReplies({Ok(), Reply({0x12, 0x34, 0x90, 0x00})});
    ASSERT_EQ(Run(kSelect, 64), kOk);
    EXPECT_EQ(Stored(), (Bytes{0x12, 0x34, 0x90, 0x00}));
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].cdb, kApduCdb);
    EXPECT_EQ(requests[0].direction, Direction::Out);
    EXPECT_EQ(requests[0].dataOut, kSelect);
    EXPECT_EQ(requests[0].transferLength, kSelect.size());
    EXPECT_EQ(requests[0].timeoutSeconds, 2u);
    EXPECT_EQ(requests[0].device, kDevice);
    EXPECT_EQ(requests[1].cdb, kApduCdb);
    EXPECT_EQ(requests[1].direction, Direction::In);
    EXPECT_EQ(requests[1].transferLength, MAX_TUNNEL_LENGTH);
    EXPECT_EQ(requests[1].timeoutSeconds, 100u);
    EXPECT_TRUE(fake_.Sleeps().empty());
}

// With no command, the write phase is skipped and the single request is the read.
TEST_F(Exchange, ZeroLengthCommandOnlyReads) {
    fake_.QueueReply(Reply({0x90, 0x00}));
    ASSERT_EQ(Run({}, 8), kOk);
    ASSERT_EQ(fake_.Requests().size(), 1u);
    EXPECT_EQ(fake_.Requests()[0].direction, Direction::In);
    EXPECT_EQ(Stored(), (Bytes{0x90, 0x00}));
}

// With 4 write failures, the fifth attempt succeeds and a read follows, giving 6 requests; with 5
// failures there are 5 writes, no read, and the last OS error is reported.
TEST_F(Exchange, WritePhaseRetriesFiveTimes200msApart) {
    struct Case {
        int failures;
        TransportResult result;
        size_t requests;
    };
    for (const Case& c : {Case{4, kOk, 6}, Case{5, BusFailed(), 5}}) {
        FakePlatform fake;
        for (int i = 0; i < c.failures; ++i) {
            fake.QueueReply(Fail());
        }
        fake.QueueReplies({Ok(), Reply({0x90, 0x00})});
        Bytes response(8);
        uint32_t length = 8;
        EXPECT_EQ(Unlocked(fake).Exchange(kSelect.data(), 7, response.data(), &length), c.result)
            << c.failures;
        EXPECT_EQ(fake.Requests().size(), c.requests) << c.failures;
        // Four pauses in both cases: none after the last attempt.
        EXPECT_THAT(fake.Sleeps(), ElementsAre(200u, 200u, 200u, 200u)) << c.failures;
        // The fake clock advances only by the sleeps it records, so 4 × 200 ms lands at 800.
        EXPECT_EQ(fake.NowMs(), 800u);
    }
}

// Unlocked reads get 5 attempts with no pause; locked reads get 20 attempts with a 1 ms pause
// between them, so 19 locked failures give 20 reads and 19 pauses.
TEST_F(Exchange, ReadPhaseRetriesFiveUnlockedOrTwentyLocked) {
    struct Case {
        bool locked;
        int failures;
        TransportResult result;
        size_t pauses;  // 1 ms each, locked only
    };
    const Case cases[] = {{false, 4, kOk, 0},
                          {false, 5, BusFailed(13), 0},
                          {true, 19, kOk, 19},
                          {true, 20, BusFailed(13), 19}};
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.QueueReply(Ok());
        for (int i = 0; i < c.failures; ++i) {
            // Only the final failure uses error 13, so a BusFailed(13) result proves that the last
            // error is the one reported.
            fake.QueueReply(Fail(i + 1 == c.failures ? 13 : kEio));  // the last error counts
        }
        fake.QueueReply(Reply({0x90, 0x00}));
        Bytes response(8);
        uint32_t length = 8;
        const TransportResult result =
            c.locked ? Unlocked(fake).LockedExchange(kSelect.data(), 7, response.data(), &length)
                     : Unlocked(fake).Exchange(kSelect.data(), 7, response.data(), &length);
        EXPECT_EQ(result, c.result) << c.locked << " " << c.failures;
        EXPECT_EQ(fake.Sleeps(), std::vector<uint32_t>(c.pauses, 1u)) << c.failures;
        // One request in each case is the write phase; the rest are reads.
        const size_t reads = fake.Requests().size() - 1;
        // A success adds the good read to the failed ones.
        EXPECT_EQ(reads, static_cast<size_t>(c.result.Ok() ? c.failures + 1 : c.failures));
    }
}

// A GET RESPONSE is sent only when the whole reply is two bytes starting with 0x61; its last byte
// becomes the Le, except that 00 goes out as 0x80.
TEST_F(Exchange, GetResponseFollowsOnlyATwoByte61Reply) {
    struct Case {
        Bytes first;
        uint8_t le;  // 0: no GET RESPONSE expected
    };
    const Case cases[] = {{{0x61, 0x00}, 0x80},
                          {{0x61, 0x10}, 0x10},
                          {{0x61, 0x10, 0x90, 0x00}, 0},
                          {{0x6C, 0x10}, 0}};
    for (const Case& c : cases) {
        FakePlatform fake;
        const Bytes final = {0xAB, 0xCD, 0x90, 0x00};
        // In the cases that do not chain, the last two scripted replies are never used.
        fake.QueueReplies({Ok(), Reply(c.first), Ok(), Reply(final)});
        Bytes response(64, 0xCC);
        uint32_t length = 64;
        ASSERT_EQ(Unlocked(fake).Exchange(kSelect.data(), 7, response.data(), &length), kOk);
        response.resize(length);
        const auto requests = fake.Requests();
        if (c.le == 0) {
            EXPECT_EQ(response, c.first);
            EXPECT_EQ(requests.size(), 2u);
        } else {
            EXPECT_EQ(response, final) << "the final reply replaces 61 XX";
            ASSERT_EQ(requests.size(), 4u);
            // The third request is the GET RESPONSE write, 00 C0 00 00 followed by the Le.
            EXPECT_THAT(requests[2].dataOut, ElementsAre(0x00, 0xC0, 0x00, 0x00, c.le));
        }
    }
}

// Two links: 61 20 asks for 0x20, then 61 10 asks for 0x10, and the 18-byte third reply is what
// the caller gets.
TEST_F(Exchange, NestedChainEndsWithTheLastReply) {
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    Bytes last = data;
    last.insert(last.end(), {0x90, 0x00});
    fake_.QueueReplies({Ok(), Reply({0x61, 0x20}), Ok(), Reply({0x61, 0x10}), Ok(), Reply(last)});
    auto lock = std::make_shared<CountingLock>();
    ASSERT_EQ(Run(kSelect, 64, true, lock), kOk);
    EXPECT_EQ(length_, 18u);
    EXPECT_EQ(Stored(), last);
    // The command, then one GET RESPONSE per link.
    const auto writes = fake_.DataOut();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_THAT(writes[1], ElementsAre(0x00, 0xC0, 0x00, 0x00, 0x20));
    EXPECT_THAT(writes[2], ElementsAre(0x00, 0xC0, 0x00, 0x00, 0x10));
    // One hold for the exchange, re-entered once per GET RESPONSE.
    EXPECT_EQ(lock->acquired, 3);
    EXPECT_EQ(lock->released, 3);
    // Three acquires with a maximum depth of 2 mean each GET RESPONSE takes the lock inside the
    // exchange's own hold and releases it before the next one, rather than stacking.
    EXPECT_EQ(lock->maxDepth, 2);
}

// A 10-byte reply into 8 bytes: the needed size comes back in length_, and the buffer keeps its
// 0xCC fill.
TEST_F(Exchange, ReplyLargerThanTheBufferReportsTheSizeNeeded) {
    fake_.QueueReplies({Ok(), Reply(Bytes(10, 0x11))});
    EXPECT_EQ(Run(kSelect, 8), kTooSmall);
    EXPECT_EQ(length_, 10u);
    EXPECT_EQ(response_, Bytes(8, 0xCC)) << "nothing is copied";
}

TEST_F(Exchange, MissingResponseBufferOrLength) {
    // The fallback answers any request, so NoBuffer cannot come from an exhausted script.
    fake_.SetFallback([](const LoggedRequest&) { return Reply({0x90, 0x00}); });
    uint32_t length = 8;
    Bytes response(8);
    EXPECT_EQ(Unlocked(fake_).Exchange(kSelect.data(), 7, nullptr, &length), kNoBuffer);
    EXPECT_EQ(Unlocked(fake_).Exchange(kSelect.data(), 7, response.data(), nullptr), kNoBuffer);
}

// The first reply, 61 28, asks for 40 bytes; the GET RESPONSE then fails on its write (5
// attempts), on its read (5 attempts), or with a 40-byte reply into a 32-byte buffer.
TEST_F(Exchange, FailedGetResponseIsReportedAndLeavesTheLength) {
    struct Case {
        const char* what;
        std::vector<ScriptedReply> afterFirst;
    };
    const Case cases[] = {
        {"write fails", {Fail(), Fail(), Fail(), Fail(), Fail()}},
        {"read fails", {Ok(), Fail(), Fail(), Fail(), Fail(), Fail()}},
        {"reply too large", {Ok(), Reply(Bytes(40, 0x22))}},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.QueueReplies({Ok(), Reply({0x61, 0x28})});
        fake.QueueReplies(c.afterFirst);
        Bytes response(32, 0xCC);
        uint32_t length = 32;
        EXPECT_EQ(Unlocked(fake).Exchange(kSelect.data(), 7, response.data(), &length),
                  kGetResponseFailed)
            << c.what;
        // The caller's capacity survives every failure: the length is set to neither 2 nor 40.
        EXPECT_EQ(length, 32u) << c.what;
        // The first reply has already been stored before the chain fails.
        EXPECT_THAT(Bytes(response.begin(), response.begin() + 2), ElementsAre(0x61, 0x28))
            << c.what;
    }
}

// A token that answers 61 XX for ever: the chain stops after MAX_GET_RESPONSE_LINKS
// GET RESPONSE commands instead of recursing until the stack runs out.
TEST_F(Exchange, EndlessGetResponseChainIsBounded) {
    // The first read is the command's own reply, and every later read answers another GET RESPONSE
    // with a new 61 08.
    fake_.SetFallback([](const LoggedRequest& r) {
        return r.direction == Direction::In ? Reply({0x61, 0x08}) : Ok();
    });
    auto lock = std::make_shared<CountingLock>();
    EXPECT_EQ(Run(kSelect, 64, true, lock), kGetResponseFailed);
    // The command's write plus exactly MAX_GET_RESPONSE_LINKS GET RESPONSE writes.
    EXPECT_EQ(fake_.DataOut().size(), static_cast<size_t>(1 + MAX_GET_RESPONSE_LINKS));
    EXPECT_EQ(length_, 64u);
    EXPECT_EQ(lock->acquired, lock->released);
    EXPECT_EQ(lock->depth, 0);

    // The last permitted link may still end the chain.
    FakePlatform fake;
    int reads = 0;
    // Read 1 answers the command, so the final reply arrives at read MAX_GET_RESPONSE_LINKS + 1,
    // on the last permitted GET RESPONSE.
    fake.SetFallback([&reads](const LoggedRequest& r) {
        if (r.direction == Direction::Out) {
            return Ok();
        }
        return ++reads <= MAX_GET_RESPONSE_LINKS ? Reply({0x61, 0x02})
                                                 : Reply({0x01, 0x02, 0x90, 0x00});
    });
    Bytes response(8);
    uint32_t length = 8;
    EXPECT_EQ(Unlocked(fake).Exchange(kSelect.data(), 7, response.data(), &length), kOk);
    EXPECT_EQ(length, 4u);
}

TEST_F(Exchange, OversizedOrMissingCommandIsRefusedBeforeAnythingIsSent) {
    // A command of exactly MAX_TUNNEL_LENGTH bytes is still sent whole; one byte more is refused.
    const Bytes longest(MAX_TUNNEL_LENGTH, 0x5A);
    const Bytes tooLong(MAX_TUNNEL_LENGTH + 1, 0x5A);
    fake_.SetFallback([](const LoggedRequest&) { return Reply({0x90, 0x00}); });
    auto lock = std::make_shared<CountingLock>();
    EXPECT_EQ(Run(tooLong, 8, true, lock), kRefused);
    response_.assign(8, 0);
    length_ = 8;
    // A null command with a nonzero size is refused as well.
    EXPECT_EQ(Unlocked(fake_).Exchange(nullptr, 5, response_.data(), &length_), kRefused);
    // Both refusals happen before any request reaches the platform.
    EXPECT_TRUE(fake_.Requests().empty());
    EXPECT_EQ(Run(longest, 8), kOk);
    EXPECT_EQ(fake_.DataOut().at(0), longest);
    // The refused locked call leaves the lock balanced, whether or not it took it.
    EXPECT_EQ(lock->acquired, lock->released);
}

// Every way out of a locked exchange releases exactly what it acquired.
TEST_F(Exchange, LockIsBalancedOnEveryPath) {
    struct Case {
        const char* what;
        std::vector<ScriptedReply> replies;
        uint32_t capacity;
        TransportResult result;
    };
    // Five failed writes use up the write attempts.
    std::vector<ScriptedReply> writeFails(5, Fail());
    // One good write followed by 20 failed reads uses up the locked read attempts.
    std::vector<ScriptedReply> readFails(21, Fail());
    readFails[0] = Ok();
    const Case cases[] = {
        {"success", {Ok(), Reply({0x90, 0x00})}, 8, kOk},
        {"write fails", writeFails, 8, BusFailed()},
        {"read fails", readFails, 8, BusFailed()},
        {"too small", {Ok(), Reply(Bytes(10, 1))}, 8, kTooSmall},
        {"chain", {Ok(), Reply({0x61, 0x02}), Ok(), Reply({1, 2, 0x90, 0})}, 8, kOk},
        {"chain fails",
         {Ok(), Reply({0x61, 0x02}), Fail(), Fail(), Fail(), Fail(), Fail()},
         8,
         kGetResponseFailed},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.QueueReplies(c.replies);
        auto lock = std::make_shared<CountingLock>();
        Bytes response(c.capacity);
        uint32_t length = c.capacity;
        EXPECT_EQ(TokenChannel(fake, kDevice, lock)
                      .LockedExchange(kSelect.data(), 7, response.data(), &length),
                  c.result)
            << c.what;
        // Every case takes the lock at least once, even the ones that fail.
        EXPECT_GE(lock->acquired, 1) << c.what;
        EXPECT_EQ(lock->acquired, lock->released) << c.what;
        EXPECT_EQ(lock->depth, 0) << c.what;
    }
    FakePlatform fake;
    fake.QueueReplies({Ok(), Reply({0x90, 0x00})});
    auto lock = std::make_shared<CountingLock>();
    uint32_t length = 8;
    // With no response buffer, the locked call still takes and releases the lock exactly once
    // before reporting NoBuffer.
    EXPECT_EQ(TokenChannel(fake, kDevice, lock).LockedExchange(kSelect.data(), 7, nullptr, &length),
              kNoBuffer);
    EXPECT_EQ(lock->acquired, 1);
    EXPECT_EQ(lock->released, 1);
}

// --- holds -------------------------------------------------------------------------------

TEST(ChannelHold, HoldsTheLockAcrossExchangesUntilDestroyedEvenPastTheChannel) {
    FakePlatform fake;
    fake.SetFallback([](const LoggedRequest& r) {
        return r.direction == Direction::In ? Reply({0x90, 0x00}) : Ok();
    });
    auto lock = std::make_shared<CountingLock>();
    // Kept outside the channel's scope so the hold can outlive the channel.
    std::optional<ChannelHold> hold;
    {
        TokenChannel channel(fake, kDevice, lock);
        EXPECT_TRUE(channel.HasLock());
        hold.emplace(channel.Hold());
        Bytes response(8);
        uint32_t length = 8;
        ASSERT_EQ(channel.LockedExchange(kSelect.data(), 7, response.data(), &length), kOk);
        // The exchange's own acquire runs while the hold is taken, so the depth reaches 2.
        EXPECT_EQ(lock->maxDepth, 2) << "the exchange re-enters the held lock";
    }
    // Destroying the channel releases nothing; only the hold's destruction does.
    EXPECT_EQ(lock->depth, 1) << "the hold outlives its channel";
    hold.reset();
    EXPECT_EQ(lock->depth, 0);
    EXPECT_EQ(lock->acquired, lock->released);

    // Without a lock a hold holds nothing and a try never finds the token busy.
    TokenChannel bare = Unlocked(fake);
    EXPECT_FALSE(bare.HasLock());
    const ChannelHold none = bare.Hold();
    // With no lock, TryHold always yields a hold.
    EXPECT_TRUE(bare.TryHold().has_value());
}

// Pauses are 10 ms on the fake clock, and the last one is cut to the time remaining: a 35 ms wait
// sleeps 10, 10, 10, 5 and then fails its final try.
TEST(ChannelHold, TryHoldRetriesOnTheHostClockUntilItsWaitIsOver) {
    struct Case {
        uint32_t waitMs;
        int busyTries;
        bool held;
        std::vector<uint32_t> sleeps;
    };
    const Case cases[] = {
        {0, 1, false, {}},                  // one try, no pause
        {0, 0, true, {}},                   // free at once
        {35, 100, false, {10, 10, 10, 5}},  // the last pause ends at the wait's end
        {1000, 2, true, {10, 10}},          // freed while waiting
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        auto lock = std::make_shared<CountingLock>();
        lock->busyTries = c.busyTries;
        TokenChannel channel(fake, kDevice, lock);
        {
            const std::optional<ChannelHold> hold = channel.TryHold(c.waitMs);
            EXPECT_EQ(hold.has_value(), c.held) << c.waitMs;
            // The lock is held exactly while the optional holds a hold.
            EXPECT_EQ(lock->depth, c.held ? 1 : 0) << c.waitMs;
        }
        EXPECT_EQ(lock->depth, 0) << c.waitMs;
        EXPECT_EQ(fake.Sleeps(), c.sleeps) << c.waitMs;
        // Taking a hold sends nothing to the device.
        EXPECT_TRUE(fake.Requests().empty());
    }
}

// Only the owned handle is closed, and only once: the move empties the source, which then reports
// KOV_INVALID_HANDLE, and the borrowed handle is never closed.
TEST(TokenChannelHandle, AnOwnedHandleIsClosedOnceABorrowedOneNever) {
    FakePlatform fake;
    const std::string path = "/dev/sr0#cdrom";
    fake.AddDevice({path});
    const KovHandle owned = fake.OpenDevice(path);
    const KovHandle borrowed = fake.OpenDevice(path);
    {
        TokenChannel first(fake, owned, nullptr, TokenChannel::Ownership::Owned);
        TokenChannel moved(std::move(first));
        EXPECT_EQ(first.Device(), KOV_INVALID_HANDLE);
        EXPECT_EQ(moved.Device(), owned);
        TokenChannel lent(fake, borrowed, nullptr);
    }
    EXPECT_EQ(fake.ClosedHandles(), std::vector<KovHandle>{owned});
}

// --- WriteSector ----------------------------------------------------------------------

class SectorWrite : public ::testing::Test {
  protected:
    FakePlatform fake_;
};

// The sector's block differs from the exchange block, and sector 0x10203 is carried as 00 01 02
// 03, most significant first, in the last four bytes. The write and the read-back both carry it
// with a 100-second timeout, and the read-back asks for the written length.
TEST_F(SectorWrite, SendsTheSectorBlockAndReadsBack) {
    const Bytes data(2048, 0xA5);
    fake_.QueueReplies({Ok(), Reply(data)});
    ::testing::internal::CaptureStdout();
    // A matching read-back prints nothing.
    EXPECT_EQ(Unlocked(fake_).WriteSector(data.data(), 0x10203, 2048), kOk);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const Bytes cdb = {0xFE, 'K', 'O', 'V', 'R', 'A', 0x00, 0x01, 0x02, 0x03};
    for (const auto& r : requests) {
        EXPECT_EQ(r.cdb, cdb);
        EXPECT_EQ(r.timeoutSeconds, 100u);
    }
    EXPECT_EQ(requests[0].direction, Direction::Out);
    EXPECT_EQ(requests[0].dataOut, data);
    EXPECT_EQ(requests[1].direction, Direction::In);
    EXPECT_EQ(requests[1].transferLength, 2048u);
}

TEST_F(SectorWrite, ShortSectorSendsOnlyItsLength) {
    const Bytes data = {1, 2, 3, 4, 5};
    fake_.QueueReplies({Ok(), Reply(data)});
    // Only the given length is sent, not a full 2048-byte sector.
    EXPECT_EQ(Unlocked(fake_).WriteSector(data.data(), 7, 5), kOk);
    EXPECT_EQ(fake_.Requests()[0].transferLength, 5u);
    EXPECT_EQ(fake_.Requests()[0].dataOut, data);
}

// The read-back area is pre-filled with 0x4D, so a device returning fewer bytes than were
// written reads back as a mismatch rather than as zeros that might match.
TEST_F(SectorWrite, MismatchPrintsTheLineAndFails) {
    struct Case {
        const char* what;
        Bytes written;
        Bytes readBack;
        bool mismatch;
    };
    // A short read of zeros differs because the fill of 0x4D remains where the missing bytes
    // should be; an empty read of a sector written as 0x4D matches.
    const Case cases[] = {
        {"differs", Bytes(16, 0x00), Bytes(16, 0x01), true},
        {"short read of zeros", Bytes(16, 0x00), Bytes(8, 0x00), true},
        {"short read of fill", Bytes(16, 0x4D), Bytes(), false},
        {"same", Bytes(16, 0x07), Bytes(16, 0x07), false},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.QueueReplies({Ok(), Reply(c.readBack)});
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Unlocked(fake).WriteSector(c.written.data(), 0, 16),
                  c.mismatch ? kReadBackDiffers : kOk)
            << c.what;
        // A mismatch prints this one line to stdout as well as failing.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  c.mismatch ? "Write & Verify error!\n" : "")
            << c.what;
    }
}

TEST_F(SectorWrite, NullDataSkipsTheComparison) {
    fake_.QueueReplies({Ok(), Reply(Bytes(2048, 0x99))});
    ::testing::internal::CaptureStdout();
    // With no data, any read-back is accepted and nothing is printed.
    EXPECT_EQ(Unlocked(fake_).WriteSector(nullptr, 1, 2048), kOk);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(SectorWrite, FailuresAreNotRetried) {
    struct Case {
        std::vector<ScriptedReply> replies;
        uint32_t length;
        TransportResult result;
        size_t requests;
    };
    // Each failure ends the write at once, with no retries or pauses; a write failure skips the
    // read-back, and 2049 bytes are refused before any request.
    const Case cases[] = {
        {{Fail(7)}, 2048, BusFailed(7), 1},        // the write: no read-back after it
        {{Ok(), Fail(9)}, 2048, BusFailed(9), 2},  // the read-back
        {{}, 2049, kRefused, 0},                   // longer than a sector: refused up front
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.QueueReplies(c.replies);
        // The 4096-byte source keeps even the refused 2049-byte case pointing at readable data.
        std::vector<uint8_t> big(4096, 1);
        EXPECT_EQ(Unlocked(fake).WriteSector(big.data(), 0, c.length), c.result);
        EXPECT_EQ(fake.Requests().size(), c.requests);
        EXPECT_TRUE(fake.Sleeps().empty());
    }
}

}  // namespace
}  // namespace kov::transport
