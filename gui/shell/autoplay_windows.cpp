// AutoPlay suppression on Windows: the shell sends the foreground window the registered
// message "QueryCancelAutoPlay" before it starts AutoPlay for a new medium; answering 1
// cancels it. The answer does not depend on the page shown or on a running batch.
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWidget>

#include <windows.h>

#include "autoplay.h"

namespace {

class QueryCancelAutoPlayFilter final : public QAbstractNativeEventFilter {
  public:
    QueryCancelAutoPlayFilter() : message_(RegisterWindowMessageA("QueryCancelAutoPlay")) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (message_ == 0 || eventType != "windows_generic_MSG") {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != message_) {
            return false;
        }
        *result = 1;
        return true;
    }

  private:
    UINT message_;
};

}  // namespace

struct AutoPlaySuppressor::State {
    QueryCancelAutoPlayFilter filter;
};

AutoPlaySuppressor::AutoPlaySuppressor(QWidget* /*window*/) : state_(std::make_unique<State>()) {
    QCoreApplication::instance()->installNativeEventFilter(&state_->filter);
}

AutoPlaySuppressor::~AutoPlaySuppressor() {
    QCoreApplication::instance()->removeNativeEventFilter(&state_->filter);
}

bool AutoPlaySuppressor::IsActive() const {
    return true;
}
