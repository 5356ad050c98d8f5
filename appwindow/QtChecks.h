// The window process's two checks at its crossings into the GUI thread.
//
// CheckedConnect: every connection of the window's Qt objects is made by pointer to member (or
// to a functor), so that the compiler checks the signal and the slot; Qt can still refuse one
// (a null object, an argument type a queued connection cannot carry), which is logged at level
// error as "connect failed: " and what the connection is for.
//
// CheckGuiThread: a slot that another thread reaches through a queued signal begins with it.
// Release builds compile assertions out, so the check stays in them: off the GUI thread it logs
// an error record naming the slot and answers false (the caller then does nothing).
//
// Threads: any. Waits: none.
#ifndef VESK_APPWINDOW_QTCHECKS_H
#define VESK_APPWINDOW_QTCHECKS_H

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include "log/Log.h"

namespace Vesk {

template <typename Sender, typename Signal, typename Receiver, typename Slot>
bool CheckedConnect(const char* tag, const char* what, const Sender* sender, Signal signal,
                    const Receiver* receiver, Slot slot,
                    Qt::ConnectionType type = Qt::AutoConnection) {
    if (QObject::connect(sender, signal, receiver, slot, type)) {
        return true;
    }
    Log(kError, tag, "connect failed: ", what);
    return false;
}

// True on the application's GUI thread (or before there is an application).
inline bool CheckGuiThread(const char* tag, const char* slot) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return true;
    }
    Log(kError, tag, slot, " called off the GUI thread");
    return false;
}

}  // namespace Vesk

#endif  // VESK_APPWINDOW_QTCHECKS_H
