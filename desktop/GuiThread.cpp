/*
 * Tells whether the calling thread is the one the QCoreApplication lives on. If there is no
 * application, no thread qualifies. AssertGuiThread logs a failed check and asserts in debug
 * builds.
 */
#include "desktop/GuiThread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "GuiThread";

}  // namespace

bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void AssertGuiThread(const char* where) {
    if (IsGuiThread()) {
        return;
    }
    Log(kError, kTag, where, " runs off the GUI thread");
    Q_ASSERT_X(false, where, "runs off the GUI thread");
}

}  // namespace Vesk
