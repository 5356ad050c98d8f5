// The checks at the crossings into the GUI thread. The GUI-thread checks: silent on the
// application's thread; on any other thread one record naming the place, and the window's check
// answers false. Before the application exists the desktop service's check counts no thread as
// the GUI thread, while the window's lets the slot run. The checked connect: a connection Qt
// refuses is logged with what it is for.
#include "desktop/qtchecks/QtChecks.h"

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
constexpr char kCheckRecord[] = "ProbeSlot called off the GUI thread";

TEST(GuiThread, OnlyTheApplicationsThreadPasses) {
    ResetBacklog();
    EXPECT_FALSE(IsGuiThread());  // no application yet
    AssertGuiThread("Probe::Slot");
    EXPECT_TRUE(BacklogHas(kRecord));
    EXPECT_TRUE(CheckGuiThread("probe", "ProbeSlot"));
    EXPECT_FALSE(BacklogHas(kCheckRecord));

    int argc = 1;
    char name[] = "QtChecks_test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    ResetBacklog();
    EXPECT_TRUE(IsGuiThread());
    AssertGuiThread("Probe::Slot");
    EXPECT_TRUE(CheckGuiThread("probe", "ProbeSlot"));
    EXPECT_FALSE(BacklogHas(kRecord));
    EXPECT_FALSE(BacklogHas(kCheckRecord));

    bool worker = true;
    bool checked = true;
    std::thread([&] {
        worker = IsGuiThread();
        AssertGuiThread("Probe::Slot");
        checked = CheckGuiThread("probe", "ProbeSlot");
    }).join();
    EXPECT_FALSE(worker);
    EXPECT_FALSE(checked);
    EXPECT_TRUE(BacklogHas(kRecord));
    EXPECT_TRUE(BacklogHas(kCheckRecord));

    // A Qt thread of its own is not the GUI thread either.
    ResetBacklog();
    checked = true;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        AssertGuiThread("Probe::Slot");
        checked = CheckGuiThread("probe", "ProbeSlot");
    }));
    thread->start();
    thread->wait();
    EXPECT_TRUE(BacklogHas(kRecord));
    EXPECT_FALSE(checked);
    EXPECT_TRUE(BacklogHas(kCheckRecord));
}

TEST(CheckedConnect, ARefusedConnectionIsLogged) {
    auto sender = std::make_unique<QObject>();
    QObject receiver;
    int fired = 0;
    ResetBacklog();
    EXPECT_TRUE(CheckedConnect("probe", "probe gone", sender.get(), &QObject::destroyed, &receiver,
                               [&] { ++fired; }));
    EXPECT_FALSE(CheckedConnect("probe", "probe refused", sender.get(), &QObject::destroyed,
                                static_cast<QObject*>(nullptr), &QObject::deleteLater));
    sender.reset();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(BacklogHas("connect failed: probe gone"));
    EXPECT_TRUE(BacklogHas("connect failed: probe refused"));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
