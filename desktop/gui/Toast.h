// Shows toasts on the GUI thread: each toast is a message box of its own with the toast's title
// and text and one OK button, open until OK is pressed or ClearToasts clicks it.
//
// Threads: made and used on the GUI thread; Show is called there (queued from the toast
// thread, and checks it runs there: QtChecks.h). ClearToasts is emitted on the GUI thread
// (QtSupport::ClearToasts takes it there).
// Ownership: each box is a window without a parent that deletes itself when it closes; Closed
// says so once per box, with the toast's title and text (QtSupport hands it to the toast
// queue's Release, so that the toast may show again).
// Waits: none. A box is shown without an event loop of its own, so toasts open side by side,
// in the order they arrive, without nesting loops on the GUI thread (the toast queue lets one
// box per title and text through at a time).
#ifndef VESK_DESKTOP_GUI_TOAST_H
#define VESK_DESKTOP_GUI_TOAST_H

#include <QtCore/QObject>
#include <string>

#include "desktop/gui/ToastService.h"

namespace Vesk {

class Toast : public QObject {
    Q_OBJECT

public:
    Toast() = default;

signals:
    // Clicks the OK button of every open box (each box is connected while it is open).
    void ClearToasts();
    // A box has closed (or gone without closing), emitted on the GUI thread.
    void Closed(const std::string& title, const std::string& text);

public slots:
    void Show(ToastInfo& toastInfo);
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_TOAST_H
