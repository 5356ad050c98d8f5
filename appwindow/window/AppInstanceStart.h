// The role object of the "app" role: one window process per open Android application window.
// Start connects the process's logger, prepares Qt for OpenGL drawing, builds the Qt application
// and the main window, runs the event loop on the calling thread until the window has closed,
// and returns 0, or -1 on any failure of its start-up. Log tag "AppInstanceStart".
//
// The service object of the window comes from the starter given at construction: it creates
// the service with the window's UI proxy and starts it with the window argument (the instance
// name followed by the slot digit), and answers null when that start fails.
//
// Threads: Start runs on the process's main thread, which becomes the GUI thread.
// Ownership: everything Start makes lives on its stack and goes before it returns.
// Waits: Start, until the window closes; the starter's waits are its own.
#ifndef VESK_APPWINDOW_WINDOW_APPINSTANCESTART_H
#define VESK_APPWINDOW_WINDOW_APPINSTANCESTART_H

#include <functional>
#include <memory>
#include <string>

#include "VeskCommon/h/VeskStart.h"
#include "appwindow/instance/UIProxy.h"
#include "appwindow/instance/WindowService.h"

namespace Vesk {

class AppInstanceStart : public VeskStart {
public:
    using ServiceStarter =
        std::function<std::unique_ptr<WindowService>(UIProxy& proxy, std::string& windowArg)>;

    explicit AppInstanceStart(ServiceStarter starter);
    ~AppInstanceStart() override;

    // argv[0] is the role word, argv[1] the window argument; exactly these two.
    int Start(int argc, char** argv) override;
    void Stop() override;

private:
    ServiceStarter m_starter;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_WINDOW_APPINSTANCESTART_H
