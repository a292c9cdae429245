/*
 * Routes each error message through a program-wide handler when one is set, otherwise runs a modal
 * critical box captioned with string 115.
 */
#include "error_message.h"

#include <utility>

#include "string_table.h"

namespace {

ErrorMessageHandler& Handler() {
    static ErrorMessageHandler handler;
    return handler;
}

}  // namespace

std::unique_ptr<QMessageBox> CreateErrorMessageBox(QWidget* parent, int stringId) {
    return std::make_unique<QMessageBox>(QMessageBox::Critical, LoadResString(115),
                                         LoadResString(stringId), QMessageBox::Ok, parent);
}

void ShowErrorMessage(QWidget* parent, int stringId) {
    if (const ErrorMessageHandler& handler = Handler()) {
        handler(parent, stringId);
        return;
    }
    CreateErrorMessageBox(parent, stringId)->exec();
}

ErrorMessageHandler SetErrorMessageHandler(ErrorMessageHandler handler) {
    // std::exchange installs the new handler and returns the old one, so a caller can put it back
    // later.
    return std::exchange(Handler(), std::move(handler));
}
