// What the pages that show a run (the batch page, the station page) share: posting a
// change to the GUI thread, the colours of their texts, and the three counters.
#pragma once

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <utility>

#include "batch_page_policy.h"
#include "color_label.h"

namespace run_presenting {

inline const QColor kBlack(0, 0, 0);
inline const QColor kBlue(0, 0, 255);
inline const QColor kRed(255, 0, 0);

// Runs fn on page's (the GUI) thread, queued even when called there, so that the widgets
// change in the order the runner reported. Nothing runs once page is destroyed.
template <typename Fn>
void Post(QObject* page, Fn&& fn) {
    QMetaObject::invokeMethod(page, std::forward<Fn>(fn), Qt::QueuedConnection);
}

// A status line's colour; Unchanged keeps the label's.
inline void SetStatusColour(CColorLabel& label, kov::batch::StatusColour colour) {
    if (colour != kov::batch::StatusColour::Unchanged) {
        label.SetForeColor(colour == kov::batch::StatusColour::Red ? kRed : kBlack);
    }
}

// Total in black, success in blue, failure in red ("%d").
inline void ShowCountLabels(CColorLabel& total, CColorLabel& success, CColorLabel& failure,
                            int totalCount, int successCount, int failureCount) {
    total.SetLabelText(QString::asprintf("%d", totalCount));
    success.SetForeColor(kBlue).SetLabelText(QString::asprintf("%d", successCount));
    failure.SetForeColor(kRed).SetLabelText(QString::asprintf("%d", failureCount));
}

}  // namespace run_presenting
