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
    sigaddset(&set, SIGHUP);  // the terminal or the ssh session went away
    return set;
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader of the output that goes away (`| head`, a supervisor that exits) must not
    // end the process in the middle of its formats: a write then fails with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipeAction_);
}

InterruptCatcher::~InterruptCatcher() {
    const sigset_t set = InterruptSignals();
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGPIPE, &pipeAction_, nullptr);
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
    return signal > 0;
}

}  // namespace kov::cli
