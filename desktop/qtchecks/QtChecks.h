// The checks at the crossings into the GUI thread, shared by the desktop service's Qt side and
// the window process.
//
// CheckedConnect: every connection of their Qt objects is made by pointer to member (or to a
// functor), so that the compiler checks the signal and the slot; Qt can still refuse one (a null
// object, an argument type a queued connection cannot carry), which is logged at level error
// under the caller's tag as "connect failed: " and what the connection is for.
//
// The GUI-thread rule: only the thread of the QCoreApplication touches the widgets, the
// clipboard and the Qt objects that live there, and every slot that another thread reaches (a
// queued call or signal from a link, frame or toast thread) begins with a check. Release builds
// compile Q_ASSERT out (QT_NO_DEBUG), so the checks do not rely on it alone: a call off the GUI
// thread leaves one error record that names the slot. The two halves treat such a call as they
// always have:
// - the window process (CheckGuiThread): the slot does nothing when the check answers false;
// - the desktop service (AssertGuiThread): the slot goes on; a debug build stops there as well.
//
// Threads: any thread may call.
#ifndef VESK_DESKTOP_QTCHECKS_QTCHECKS_H
#define VESK_DESKTOP_QTCHECKS_QTCHECKS_H

#include <QtCore/QObject>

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

// Whether the calling thread is the QCoreApplication's. Before the application exists, and
// after it is gone, no thread is.
bool IsGuiThread();

// The window process's check at the head of a slot: true on the GUI thread and before there is
// an application; elsewhere one record under tag, "<slot> called off the GUI thread", and false
// (the caller then does nothing).
bool CheckGuiThread(const char* tag, const char* slot);

// The desktop service's check at the head of a slot; where names the slot
// ("QtSupport::GetClip"). Off the GUI thread (an application's absence included): one record
// under the tag "GuiThread", "<where> runs off the GUI thread", and in a debug build an
// assertion. The slot itself goes on.
void AssertGuiThread(const char* where);

}  // namespace Vesk

#endif  // VESK_DESKTOP_QTCHECKS_QTCHECKS_H
