// A hot-plug sink that records what a receiver delivers, as "arrival PATH" and
// "removal PATH", for tests that run a real receiver on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"

namespace kov::testing {

class RecordingSink final : public platform::HotplugSink {
  public:
    void OnArrival(const std::string& path) override { Record("arrival " + path); }
    void OnRemoval(const std::string& path) override { Record("removal " + path); }

    // Blocks until `count` events were recorded or `patience` passed; the events so far.
    std::vector<std::string> WaitFor(size_t count,
                                     std::chrono::milliseconds patience = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    void Record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace kov::testing
