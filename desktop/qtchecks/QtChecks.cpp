// The checks that a slot runs on the GUI thread, with the record a check that fails leaves.
#include "desktop/qtchecks/QtChecks.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace Vesk {

namespace {

const char kAssertTag[] = "GuiThread";

}  // namespace

bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool CheckGuiThread(const char* tag, const char* slot) {
    if (QCoreApplication::instance() == nullptr || IsGuiThread()) {
        return true;
    }
    Log(kError, tag, slot, " called off the GUI thread");
    return false;
}

void AssertGuiThread(const char* where) {
    if (IsGuiThread()) {
        return;
    }
    Log(kError, kAssertTag, where, " runs off the GUI thread");
    Q_ASSERT_X(false, where, "runs off the GUI thread");
}

}  // namespace Vesk
