#include <signal.h>
#include <time.h>

#include <cerrno>

#include "interrupt.h"

namespace kov::cli {
namespace {

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptCatcher::~InterruptCatcher() {
    const sigset_t set = InterruptSignals();
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool InterruptCatcher::Wait(std::chrono::milliseconds timeout) {
    const sigset_t set = InterruptSignals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>((timeout - seconds).count() * 1000000)};
    int signal;
    do {
        signal = sigtimedwait(&set, nullptr, &limit);
    } while (signal < 0 && errno == EINTR);
    return signal == SIGINT || signal == SIGTERM;
}

}  // namespace kov::cli
