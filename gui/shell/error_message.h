// The tool's error message: a modal box with the text of a string-table entry, the tool's
// title (string 115) as caption, the error icon and an OK button. Both pages report
// their failures through it.
#pragma once

#include <QMessageBox>

#include <functional>
#include <memory>

class QWidget;

// The message box itself, not yet shown (ShowErrorMessage runs it modally; the review
// tool shows it to take its picture).
std::unique_ptr<QMessageBox> CreateErrorMessageBox(QWidget* parent, int stringId);

// How an error message is shown: parent window and string-table id. Must not return
// before the operator has closed the message (the batch worker waits for that).
using ErrorMessageHandler = std::function<void(QWidget* parent, int stringId)>;

// Shows the message and returns when it has been closed. GUI thread only.
void ShowErrorMessage(QWidget* parent, int stringId);

// Replaces the way ShowErrorMessage shows its message for the whole program, so tests can
// record and answer it without a modal loop; an empty handler restores the message box.
// Returns the handler in place before. GUI thread only.
ErrorMessageHandler SetErrorMessageHandler(ErrorMessageHandler handler);
