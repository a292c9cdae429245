#include "error_message.h"

#include <QMessageBox>

#include <utility>

#include "string_table.h"

namespace {

ErrorMessageHandler& Handler() {
    static ErrorMessageHandler handler;
    return handler;
}

}  // namespace

void ShowErrorMessage(QWidget* parent, int stringId) {
    if (const ErrorMessageHandler& handler = Handler()) {
        handler(parent, stringId);
        return;
    }
    QMessageBox::critical(parent, LoadResString(115), LoadResString(stringId), QMessageBox::Ok);
}

ErrorMessageHandler SetErrorMessageHandler(ErrorMessageHandler handler) {
    return std::exchange(Handler(), std::move(handler));
}
