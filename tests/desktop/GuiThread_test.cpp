// The GUI-thread check: silent on the application's thread, one record naming the place on any
// other thread and before the application exists.
#include "desktop/GuiThread.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <memory>
#include <thread>

#include "tests/support/LogCapture.h"

namespace Vesk {
namespace test {
namespace {

constexpr char kRecord[] = "Probe::Slot runs off the GUI thread";

TEST(GuiThread, OnlyTheApplicationsThreadPasses) {
    ResetBacklog();
    EXPECT_FALSE(IsGuiThread());  // no application yet
    AssertGuiThread("Probe::Slot");
    EXPECT_TRUE(BacklogHas(kRecord));

    int argc = 1;
    char name[] = "GuiThread_test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    ResetBacklog();
    EXPECT_TRUE(IsGuiThread());
    AssertGuiThread("Probe::Slot");
    EXPECT_FALSE(BacklogHas(kRecord));

    bool worker = true;
    std::thread([&] {
        worker = IsGuiThread();
        AssertGuiThread("Probe::Slot");
    }).join();
    EXPECT_FALSE(worker);
    EXPECT_TRUE(BacklogHas(kRecord));

    // A Qt thread of its own is not the GUI thread either.
    ResetBacklog();
    std::unique_ptr<QThread> thread(QThread::create([] { AssertGuiThread("Probe::Slot"); }));
    thread->start();
    thread->wait();
    EXPECT_TRUE(BacklogHas(kRecord));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
