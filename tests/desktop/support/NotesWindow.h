// One application window opened through the real programs, for the tests of who may reach an
// open window: the desktop service started ready on the stand-in Android side with the notes
// application in its catalogue, and the notes window launched by the launcher, its display (0)
// set up by the stand-in without streams, so that its input-method services serve.
//
// Threads: the test's main thread, with a display for the window (ServiceDisplay.h, XDisplay.h).
// Ownership: the caller owns the service process it returns; the window is the service's child.
// Waits: the service's start (QuorvaSystem::kBootMs), the launch, and kNotesWindowMs for the
// window's input-method services to listen.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_NOTESWINDOW_H
#define VESK_TESTS_DESKTOP_SUPPORT_NOTESWINDOW_H

#include <unistd.h>

#include <memory>

#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/SocketListens.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

constexpr int kNotesWindowMs = 30000;
constexpr const char kNotesPackage[] = "org.vesk.notes";
constexpr const char kNotesTitle[] = "Notes";

// The service with the notes window open; null when the service did not start or the window's
// input-method services did not come.
inline std::unique_ptr<ChildProcess> StartServiceWithNotesWindow(QuorvaSystem& system) {
    std::unique_ptr<ChildProcess> service = system.StartReadyService(
        {{"catalogue", "org.vesk.notes org.vesk.notes.MainActivity Notes\n"},
         {"rules", "applicationManager display display 0 64 64 4 160\n"}});
    bool open = service &&
                system.RunVesk({"launcher", "launcherapp", "-n", kNotesPackage}).code == 0 &&
                WaitUntil(
                    [] {
                        return SocketListens(Sandbox::SocketPath("imeCmd0")) &&
                               SocketListens(Sandbox::SocketPath("imeText0"));
                    },
                    kNotesWindowMs);
    return open ? std::move(service) : nullptr;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_NOTESWINDOW_H
