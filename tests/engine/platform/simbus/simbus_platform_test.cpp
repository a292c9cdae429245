// The simbus backend against real sockets and real inotify: which files are devices, in
// what order, how paths are matched, and what the hot-plug receiver reports.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"
#include "simbus/simbus_protocol.h"

namespace kov::platform {
namespace {

const std::string kTokenName = "#cdrom&ven_usb&prod_token_zaridezu&rev_1.00";

// A listening socket at dir/name, created aside and renamed into place as the bus does.
class Listener {
  public:
    Listener(const std::string& dir, const std::string& name) : path_(dir + "/" + name) {
        const std::string temp = dir + "/.bind-test";
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, temp.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << temp;
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(rename(temp.c_str(), path_.c_str()), 0);
    }
    ~Listener() {
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    int Fd() const { return fd_; }

  private:
    std::string path_;
    int fd_ = -1;
};

class TempDir {
  public:
    explicit TempDir(const char* pattern = "/tmp/simbus-XXXXXX") : path_(pattern) {
        EXPECT_NE(mkdtemp(path_.data()), nullptr);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

TEST(SimbusPlatform, OneDeadlineBoundsTheWholeExchange) {
    TempDir dir;
    Listener token(dir.Path(), "tok1" + kTokenName);
    auto simbus = CreateSimbusBus(dir.Path());
    const KovHandle device = simbus->OpenDevice(token.Path());
    ASSERT_NE(device, KOV_INVALID_HANDLE);
    // A faulty peer: it promises a 100-byte answer, then trickles one byte every 200 ms.
    // Every byte comes well within the request's timeout; the whole answer never does.
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        const int fd = accept(token.Fd(), nullptr, nullptr);
        const uint8_t header[4] = {100, 0, 0, 0};
        send(fd, header, sizeof(header), MSG_NOSIGNAL);
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send(fd, "x", 1, MSG_NOSIGNAL);
        }
        close(fd);
    });
    uint8_t data[64] = {};
    PassThroughRequest request;
    request.direction = Direction::In;
    request.data = data;
    request.transferLength = sizeof(data);
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const PassThroughResult result = simbus->ScsiPassThrough(device, request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    EXPECT_EQ(result, PassThroughResult::Os(ETIMEDOUT));
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    simbus->CloseDevice(device);
}

// Reads one request frame from a peer connection; false when the connection ended.
bool ReadFrame(int fd) {
    uint8_t header[4];
    if (recv(fd, header, sizeof(header), MSG_WAITALL) != sizeof(header)) {
        return false;
    }
    std::vector<uint8_t> body(simbus::GetU32(header));
    return body.empty() ||
           recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
}

// The answer "status 0, no data".
void AnswerOk(int fd) {
    std::string answer;
    simbus::PutU32(answer, 4);
    simbus::PutU32(answer, 0);
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// Two tokens' connections are independent, whatever descriptor numbers they have: a
// request waiting for one token's answer does not hold up a request to the other, even
// when their numbers are 64 apart (they once shared one lock of 64).
TEST(SimbusPlatform, ATokenThatDoesNotAnswerHoldsUpNoOtherToken) {
    TempDir dir;
    Listener slow(dir.Path(), "tok1" + kTokenName);
    Listener fast(dir.Path(), "tok2" + kTokenName);
    auto simbus = CreateSimbusBus(dir.Path());
    const KovHandle slowDevice = simbus->OpenDevice(slow.Path());
    const KovHandle opened = simbus->OpenDevice(fast.Path());
    ASSERT_NE(slowDevice, KOV_INVALID_HANDLE);
    ASSERT_NE(opened, KOV_INVALID_HANDLE);
    // The fast token's connection moved to the slow one's number + 64, as another module
    // of the process might hand it over.
    const int fastFd = FdFromHandle(slowDevice) + 64;
    ASSERT_EQ(fcntl(fastFd, F_GETFD), -1) << "that number must be free";
    ASSERT_EQ(dup2(FdFromHandle(opened), fastFd), fastFd);
    ASSERT_TRUE(simbus->CloseDevice(opened));

    const int slowPeer = accept(slow.Fd(), nullptr, nullptr);
    const int fastPeer = accept(fast.Fd(), nullptr, nullptr);
    std::atomic<bool> slowDone{false};
    std::thread slowCall([&] {
        PassThroughRequest request;
        request.timeoutSeconds = 5;
        EXPECT_EQ(simbus->ScsiPassThrough(slowDevice, request), PassThroughResult::Done(0));
        slowDone = true;
    });
    ASSERT_TRUE(ReadFrame(slowPeer));  // the slow request is in flight, unanswered
    std::thread fastPeerThread([&] {
        if (ReadFrame(fastPeer)) {
            AnswerOk(fastPeer);
        }
    });
    PassThroughRequest request;
    request.timeoutSeconds = 5;
    EXPECT_EQ(simbus->ScsiPassThrough(HandleFromFd(fastFd), request), PassThroughResult::Done(0));
    EXPECT_FALSE(slowDone) << "the fast token answered while the slow one still waits";
    AnswerOk(slowPeer);
    slowCall.join();
    fastPeerThread.join();
    EXPECT_TRUE(slowDone);
    close(slowPeer);
    close(fastPeer);
    EXPECT_TRUE(simbus->CloseDevice(HandleFromFd(fastFd)));
    EXPECT_TRUE(simbus->CloseDevice(slowDevice));
}

TEST(SimbusPlatform, EnumeratesOnlyTokenSocketsOrderedById) {
    TempDir dir;
    Listener ten(dir.Path(), "tok10" + kTokenName);
    Listener two(dir.Path(), "tok2" + kTokenName);
    Listener control(dir.Path(), simbus::kControlSocketName);
    Listener noId(dir.Path(), "tokx" + kTokenName);
    std::ofstream(dir.Path() + "/tok3" + kTokenName) << "not a socket";

    auto simbus = CreateSimbusBus(dir.Path() + "/");
    EXPECT_EQ(simbus->EnumerateCdromPaths(), (std::vector<std::string>{two.Path(), ten.Path()}));
    // A bus directory that does not exist yet has no devices.
    EXPECT_EQ(CreateSimbusBus(dir.Path() + "/none")->EnumerateCdromPaths(),
              std::vector<std::string>{});
}

TEST(SimbusPlatform, OpensPathsCaseInsensitivelyAndRefusesUnknownOnes) {
    TempDir dir("/tmp/SimBus-UPPER-XXXXXX");
    Listener token(dir.Path(), "tok1" + kTokenName);
    auto simbus = CreateSimbusBus(dir.Path());
    std::string lower = token.Path();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ASSERT_NE(lower, token.Path());
    for (const std::string& path : {token.Path(), lower}) {
        const KovHandle h = simbus->OpenDevice(path);
        EXPECT_NE(h, KOV_INVALID_HANDLE) << path;
        EXPECT_TRUE(simbus->CloseDevice(h));
    }
    EXPECT_EQ(simbus->OpenDevice(dir.Path() + "/tok2" + kTokenName), KOV_INVALID_HANDLE);
    EXPECT_FALSE(simbus->CloseDevice(KOV_INVALID_HANDLE));
}

class RecordingSink final : public HotplugSink {
  public:
    explicit RecordingSink(DeviceBus& bus) : bus_(bus) {}
    void OnArrival(const std::string& path) override {
        // The socket must already accept connections when its arrival is reported.
        const KovHandle h = bus_.OpenDevice(path);
        const bool opened = h != KOV_INVALID_HANDLE;
        bus_.CloseDevice(h);
        Record(std::string(opened ? "arrival " : "arrival-unopenable ") + path);
    }
    void OnRemoval(const std::string& path) override { Record("removal " + path); }

    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void Record(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }
    DeviceBus& bus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(SimbusPlatform, HotplugReportsArrivalAndRemovalOfTokenSocketsOnly) {
    TempDir dir;
    auto simbus = CreateSimbusBus(dir.Path());
    auto receiver = simbus->CreateHotplugReceiver();
    ASSERT_NE(receiver, nullptr);
    RecordingSink sink(*simbus);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool result = false;
    std::thread monitor([&] {
        result = receiver->Run(sink, [&] {
            std::lock_guard lock(m);
            ready = true;
            cv.notify_all();
        });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ready; }));
    }
    std::string path;
    {
        Listener control(dir.Path(), simbus::kControlSocketName);  // not a device
        Listener token(dir.Path(), "tok4" + kTokenName);
        path = token.Path();
        ASSERT_TRUE(sink.WaitFor(1));
    }
    ASSERT_TRUE(sink.WaitFor(2));
    receiver->Quit();
    monitor.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"arrival " + path, "removal " + path}));

    // Quit before Run: Run returns at once.
    auto early = simbus->CreateHotplugReceiver();
    early->Quit();
    EXPECT_TRUE(early->Run(sink, [] {}));
}

}  // namespace
}  // namespace kov::platform
