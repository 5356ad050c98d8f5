// The X clipboard's text read on a connection of the caller's own, off the GUI thread: the
// CLIPBOARD selection converted to UTF8_STRING into a property of a window of that connection,
// with every wait bounded. An owner that does not answer (a stopped X client) costs the caller
// its bound, and the GUI thread nothing: Qt's own read waits for such an owner on the GUI thread,
// holding the event loop and the process's end (three conversions of 5 s each).
//
// Threads: any thread; nothing is shared between calls.
// Ownership: the connection and its window are the call's and go with it.
// Waits: the owner's answer, ended at the deadline or when ended() says so (looked at every
// kPollMs). The connect to the X server and its handshake are the server's (the display the
// GUI already uses), as Qt's are.
#ifndef VESK_DESKTOP_GUI_XCLIPBOARD_H
#define VESK_DESKTOP_GUI_XCLIPBOARD_H

#include <chrono>
#include <functional>
#include <string>

namespace Vesk {

class XClipboard {
public:
    static constexpr int kPollMs = 50;

    enum class Read {
        kText,       // *text holds the clipboard's text
        kNoOwner,    // nobody owns the clipboard: no text
        kAskQt,      // the owner answered, but not with text read at once (another type, or
                     // in parts): Qt's reader gets it from a live owner
        kNoAnswer,   // the owner did not answer by the deadline, or ended() came first
        kNoDisplay,  // the display does not open
    };

    // Reads the text of the clipboard of the display that DISPLAY names.
    static Read ReadText(std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& ended, std::string* text);
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_XCLIPBOARD_H
