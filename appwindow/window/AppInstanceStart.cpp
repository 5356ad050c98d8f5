// The "app" role's start: the logger, Qt's OpenGL set-up, the application and the main window, and
// the event loop until the window closes.
#include "appwindow/window/AppInstanceStart.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <utility>

#include "appwindow/window/UIQt.h"
#include "log/Log.h"

namespace Vesk {
namespace {

constexpr const char* kTag = "AppInstanceStart";

}  // namespace

AppInstanceStart::AppInstanceStart(ServiceStarter starter) : m_starter(std::move(starter)) {}

AppInstanceStart::~AppInstanceStart() = default;

int AppInstanceStart::Start(int argc, char** argv) {
    Log(kInfo, kTag, "App Start");
    if (Logger::Instance().Connect() != 0) {
        Log(kError, kTag, "Vlog Server connect failed!");
        return -1;
    }
    if (argc != 2) {
        Log(kError, kTag, "argc errno");
        return -1;
    }
    QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
    // The window images are compiled in and register themselves at program start.
    Log(kInfo, kTag, "init qrc resource success");
    QSurfaceFormat format;
    format.setMajorVersion(1);
    format.setMinorVersion(5);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
    std::string windowArg = argv[1];

    int result = 0;
    int qtArgc = 0;
    auto app = std::make_unique<QApplication>(qtArgc, nullptr);
    Log(kDebug, kTag, "QApplication init success");
    auto window = std::make_unique<UIQt>(nullptr);
    Log(kDebug, kTag, "uiService Start");
    int initResult =
        window->Init([this, &windowArg](UIProxy& proxy) { return m_starter(proxy, windowArg); });
    if (initResult != 0) {
        Log(kError, kTag, "ui start failed!");
        result = -1;
    } else {
        Log(kInfo, kTag, "QT main thread start");
        QApplication::exec();
        Log(kInfo, kTag, "application exec end");
    }
    window.reset();
    app.reset();
    return result;
}

void AppInstanceStart::Stop() {
    Log(kInfo, kTag, "application instance stop");
}

}  // namespace Vesk
