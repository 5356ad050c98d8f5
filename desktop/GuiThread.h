// The desktop service's GUI-thread rule made executable: only the thread of the
// QCoreApplication touches the widgets, the clipboard and the Qt objects the service's Qt side
// owns, and every slot that another thread reaches (a queued call or signal from a link or
// toast thread) starts with AssertGuiThread.
//
// The release build compiles Q_ASSERT out (QT_NO_DEBUG), so the check does not rely on it
// alone: a call off the GUI thread logs one error record under the tag "GuiThread" that names
// the place, and a debug build stops there as well. The slot itself goes on as before.
//
// Threads: any thread may call. Before the QCoreApplication exists, and after it is gone, no
// thread is the GUI thread.
#ifndef VESK_DESKTOP_GUITHREAD_H
#define VESK_DESKTOP_GUITHREAD_H

namespace Vesk {

// Whether the calling thread is the QCoreApplication's.
bool IsGuiThread();

// The check at the head of a slot; where names the slot ("QtSupport::GetClip").
void AssertGuiThread(const char* where);

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUITHREAD_H
