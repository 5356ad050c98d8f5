// Whether Qt will find a display here, asked before a QApplication is built. Qt's X platform
// ends the process (abort) when its display does not open, and says why only through Qt's own
// message handler; so a program that can go on without windows (the launcher's refusal toast)
// or must end with a record of its own (the desktop service) asks first and builds no
// QApplication when the display does not answer.
//
// The platform is the one Qt takes: QT_QPA_PLATFORM's name (before any ':' arguments), or
// Qt's default "xcb". On "xcb" the display that DISPLAY names is opened once as Qt would open
// it (libxcb, with the same authorisation) and closed again. "offscreen" and "minimal" need no
// display and show no window; any other platform is left to Qt.
//
// Threads: any thread. Ownership: nothing kept. Waits: the X server's answer, at most
// kAnswerMs; a server that takes the connection and never answers counts as none (the probe's
// thread is left to end with its connection, or with the process).
#ifndef VESK_DESKTOP_GUI_QTDISPLAY_H
#define VESK_DESKTOP_GUI_QTDISPLAY_H

#include <string>

namespace Vesk {

class QtDisplay {
public:
    enum Kind {
        WINDOWS,     // the platform's display answers: windows show there
        NO_WINDOWS,  // a platform without windows (offscreen, minimal): Qt runs, nobody sees
        ABSENT,      // the display does not open: a QApplication would abort
    };

    static constexpr int kAnswerMs = 5000;

    // What a QApplication built now would find; *why says it for a log record when the
    // answer is not WINDOWS.
    static Kind Check(std::string* why);
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_QTDISPLAY_H
