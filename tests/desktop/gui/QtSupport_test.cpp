// The clipboard and toast bridge on a real X display (Xvfb): link worker threads read and write
// the desktop clipboard and queue toasts, the GUI thread shows each toast as a window of its
// own in push order (one box per title and text at a time), ClearToasts closes them all, and
// nothing waits on a loop that is not running, so a process that stops with toasts open ends at
// once.
#include "desktop/gui/QtSupport.h"
#include "desktop/gui/ToastService.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/Sandbox.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShowMs = 10000;
// What clearing the toasts takes: a queued call into the GUI thread that closes each open box
// there (the window system's round trips included); the margin for a loaded machine.
constexpr int64_t kClearMs = 100;
constexpr int64_t kLoadMarginMs = 400;

// Records the title of every message box shown, in the order shown, and the depth of event
// loops it was shown in (on the GUI thread); the test's worker threads read them.
class ShownBoxes : public QObject {
public:
    ShownBoxes() { qApp->installEventFilter(this); }
    ~ShownBoxes() override { qApp->removeEventFilter(this); }

    std::vector<std::string> Titles() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_titles;
    }
    int DeepestLoop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deepestLoop;
    }
    bool WaitForCount(size_t count) {
        return WaitUntil([&] { return Titles().size() >= count; }, kShowMs);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (event->type() == QEvent::Show && box != nullptr) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_titles.push_back(box->windowTitle().toStdString());
            m_deepestLoop = std::max(m_deepestLoop, QThread::currentThread()->loopLevel());
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_titles;
    int m_deepestLoop = 0;
};

// Message boxes open now (GUI thread).
int OpenBoxes() {
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        open += qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible() ? 1 : 0;
    }
    return open;
}

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class QtSupportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        s_display = XDisplay::Start(1024, 768).release();
        ASSERT_NE(s_display, nullptr);
        static int argc = 1;
        static char name[] = "QtSupport_test";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
        // The harness ends each loop itself.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    static void TearDownTestSuite() {
        delete s_app;
        s_app = nullptr;
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_app, nullptr); }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            delete widget;
        }
    }

    // Runs the Qt loop on this (GUI) thread while work runs on a worker thread that starts
    // from within the loop; the loop ends once work has returned.
    static void RunLoopWith(const std::function<void()>& work) {
        std::thread worker;
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                worker = std::thread([&] {
                    work();
                    QMetaObject::invokeMethod(
                        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
                });
            },
            Qt::QueuedConnection);
        QApplication::exec();
        worker.join();
    }

    static XDisplay* s_display;
    static QApplication* s_app;
};

XDisplay* QtSupportTest::s_display = nullptr;
QApplication* QtSupportTest::s_app = nullptr;

TEST_F(QtSupportTest, ClipboardFromAWorkerThread) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    struct Case {
        std::string set;
        std::string read;
    } cases[] = {
        {"plain text", "plain text"},
        {"剪贴板 中文 ✓ é 🎉", "剪贴板 中文 ✓ é 🎉"},
        {std::string("before\0after", 12), "before"},  // cut at the first NUL
        {std::string("\0", 1), ""},
        {"line one\nline two", "line one\nline two"},
    };
    std::string peerRead;
    RunLoopWith([&] {
        for (const Case& c : cases) {
            support.SetClipboardText(c.set);
            EXPECT_EQ(support.GetClipboardText(), c.read) << c.read;
        }
        // Another X client reads what a worker set: the desktop's clipboard.
        support.SetClipboardText("分享 shared");
        EXPECT_EQ(support.GetClipboardText(), "分享 shared");
        peerRead = Sandbox::RunOutput({VESK_SECOND_QT_PROCESS, "print-clipboard"});
    });
    EXPECT_EQ(peerRead, "分享 shared");
}

TEST_F(QtSupportTest, ToastsFromTwoThreadsShowInPushOrderEachInItsWindow) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ResetBacklog();
    ASSERT_EQ(support.CreateToastService(), 0);  // again: no second delivery, nothing refused
    EXPECT_FALSE(BacklogHas("connect failed"));
    ShownBoxes shown;
    constexpr int kPerThread = 5;
    std::vector<std::string> pushed;
    std::mutex turnMutex;
    std::condition_variable turnCond;
    int turn = 0;  // even: thread a pushes next, odd: thread b
    auto pusher = [&](int parity, const char* name) {
        for (int i = 0; i < kPerThread; ++i) {
            std::unique_lock<std::mutex> lock(turnMutex);
            turnCond.wait(lock, [&] { return turn % 2 == parity; });
            std::string title = std::string(name) + std::to_string(i);
            support.ShowToast(title, "text of " + title, 1, 0);
            pushed.push_back(title);
            ++turn;
            turnCond.notify_all();
        }
    };
    std::vector<std::string> stacked;
    RunLoopWith([&] {
        std::thread a(pusher, 0, "a");
        std::thread b(pusher, 1, "b");
        a.join();
        b.join();
        ASSERT_TRUE(shown.WaitForCount(pushed.size()));
        // Give a duplicate the time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stacked = s_display->WindowTitles();
    });
    EXPECT_EQ(shown.Titles(), pushed);
    EXPECT_EQ(shown.DeepestLoop(), 1);  // every box opened from the main loop: none nests
    // The last one pushed lies on top.
    EXPECT_EQ(stacked, std::vector<std::string>(pushed.rbegin(), pushed.rend()));
    EXPECT_EQ(OpenBoxes(), 2 * kPerThread);
}

TEST_F(QtSupportTest, ClearToastsClosesEveryOpenBoxAndReturns) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ShownBoxes shown;
    int64_t clearMs = -1;
    int64_t emptyClearMs = -1;
    RunLoopWith([&] {
        support.ShowToast("提示", "  安卓正在启动，请稍候  ", 1, 0);
        support.ShowToast("second", "second toast", 1, 0);
        support.ShowToast("third", "third toast", 1, 0);
        ASSERT_TRUE(shown.WaitForCount(3));
        ASSERT_TRUE(WaitUntil([&] { return s_display->WindowTitles().size() == 3; }, kShowMs));
        const char* shotDir = getenv("VESK_SCREENSHOT_DIR");
        if (shotDir != nullptr) {
            s_display->Screenshot(std::string(shotDir) + "/toasts.png");
        }
        auto start = Clock::now();
        support.ClearToasts();
        clearMs = MillisecondsSince(start);
        EXPECT_EQ(s_display->WindowTitles().size(), 0u);

        start = Clock::now();
        support.ClearToasts();  // none open
        emptyClearMs = MillisecondsSince(start);
    });
    EXPECT_EQ(OpenBoxes(), 0);
    std::printf("clearing three toasts: %lld ms; clearing none: %lld ms\n",
                static_cast<long long>(clearMs), static_cast<long long>(emptyClearMs));
    EXPECT_LT(clearMs, kClearMs + kLoadMarginMs);
    EXPECT_LT(emptyClearMs, kClearMs + kLoadMarginMs);
}

// A toast repeated while its box is queued or open opens no second box (one per title and
// text); once the box has closed, the same toast opens one again.
TEST_F(QtSupportTest, ARepeatedToastOpensOneBoxWhileItsBoxIsOpen) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ShownBoxes shown;
    RunLoopWith([&] {
        for (int i = 0; i < 200; ++i) {
            support.ShowToast("same", "again", 1, 0);
            support.ShowToast("same", "other text", 1, 0);
        }
        ASSERT_TRUE(shown.WaitForCount(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second box would show
        EXPECT_EQ(s_display->WindowTitles().size(), 2u);
        support.ClearToasts();
        support.ShowToast("same", "again", 1, 0);
        ASSERT_TRUE(shown.WaitForCount(3));
    });
    EXPECT_EQ(shown.Titles(), std::vector<std::string>({"same", "same", "same"}));
    EXPECT_EQ(OpenBoxes(), 1);
}

// However many distinct toasts come, no more than the bound's boxes are open at once: the
// toasts beyond it are dropped with a record while they are open; once one box closes, the
// next toast shows in its place.
TEST_F(QtSupportTest, BoxesOpenAtOnceAreBoundedWhateverTheirTexts) {
    const size_t bound = ToastService::kLiveMax;
    constexpr size_t kBeyond = 20;
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ShownBoxes shown;
    ResetBacklog();
    std::vector<std::string> want;
    RunLoopWith([&] {
        for (size_t i = 0; i < bound + kBeyond; ++i) {
            std::string title = "title " + std::to_string(i);
            support.ShowToast(title, "text " + std::to_string(i), 1, 0);
            if (i < bound) {
                want.push_back(title);
            }
        }
        ASSERT_TRUE(shown.WaitForCount(bound));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one more would show
        EXPECT_EQ(s_display->WindowTitles().size(), bound);
        EXPECT_TRUE(BacklogHas("toast not shown, " + std::to_string(bound) +
                               " open already: title " + std::to_string(bound)));

        // The user presses OK on one: the next toast opens, and the one after it does not.
        QMetaObject::invokeMethod(
            qApp,
            [] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    auto* box = qobject_cast<QMessageBox*>(widget);
                    if (box != nullptr && box->isVisible()) {
                        box->button(QMessageBox::Ok)->click();
                        return;
                    }
                }
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(
            WaitUntil([&] { return s_display->WindowTitles().size() == bound - 1; }, kShowMs));
        support.ShowToast("next", "in its place", 1, 0);
        support.ShowToast("one more", "beyond the bound again", 1, 0);
        want.push_back("next");
        ASSERT_TRUE(shown.WaitForCount(bound + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(s_display->WindowTitles().size(), bound);
    });
    EXPECT_EQ(shown.Titles(), want);
    EXPECT_EQ(OpenBoxes(), static_cast<int>(bound));
}

// The application keeps Qt's rule: closing the last window ends the loop (the desktop service
// enters it again while it runs).
TEST_F(QtSupportTest, ClosingTheLastToastEndsTheLoop) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ShownBoxes shown;
    QApplication::setQuitOnLastWindowClosed(true);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(kShowMs);
    std::thread worker([&] {
        support.ShowToast("one", "first", 1, 0);
        support.ShowToast("two", "second", 1, 0);
        ASSERT_TRUE(shown.WaitForCount(2));
        support.ClearToasts();
    });
    int code = QApplication::exec();
    worker.join();
    guard.stop();
    QApplication::setQuitOnLastWindowClosed(false);
    EXPECT_EQ(code, 0) << "the loop went on after the last toast closed";
}

TEST_F(QtSupportTest, WithoutARunningLoopNothingWaits) {
    QtSupport support;
    ASSERT_EQ(support.Init(), 0);
    ShownBoxes shown;
    // Before the loop ever ran, and after it ended: both calls return at once.
    auto askBoth = [&](const char* when) {
        std::thread worker([&] {
            auto start = Clock::now();
            EXPECT_EQ(support.GetClipboardText(), "") << when;
            support.ClearToasts();
            EXPECT_LT(MillisecondsSince(start), 1000) << when;
        });
        worker.join();
    };
    support.SetClipboardText("set before the loop");
    support.ShowToast("early", "shown once the loop runs", 1, 0);
    askBoth("before the loop");

    RunLoopWith([&] {
        ASSERT_TRUE(shown.WaitForCount(1));
        EXPECT_EQ(support.GetClipboardText(), "set before the loop");
    });
    askBoth("after the loop");
    EXPECT_EQ(OpenBoxes(), 1);  // nothing cleared while the loop did not run
    // On the GUI thread itself the work is done at once instead of waiting for oneself.
    EXPECT_EQ(support.GetClipboardText(), "set before the loop");

    // The loop runs again: the bridge serves again.
    RunLoopWith([&] {
        support.ClearToasts();
        EXPECT_EQ(support.GetClipboardText(), "set before the loop");
    });
    EXPECT_EQ(OpenBoxes(), 0);
}

TEST_F(QtSupportTest, ShowToastWithoutTheMachineryIsDropped) {
    QtSupport support;  // no Init, no CreateToastService
    ShownBoxes shown;
    ResetBacklog();
    RunLoopWith([&] {
        support.ShowToast("lost", "never shown", 1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    EXPECT_TRUE(BacklogHas("E Vesk_QtSupport: ToastService is null!"));
    EXPECT_TRUE(shown.Titles().empty());
    EXPECT_EQ(OpenBoxes(), 0);
}

TEST_F(QtSupportTest, AProcessThatStopsWithToastsOpenExitsPromptly) {
    const std::string out = Sandbox::MakeTempDir() + "/out";
    std::unique_ptr<ChildProcess> peer = ChildProcess::Start(
        {"/bin/sh", "-c", "exec \"$0\" stop-with-toasts >\"$1\"", VESK_SECOND_QT_PROCESS, out});
    ASSERT_TRUE(peer);
    // Timed from the stop, not from the program's start, which a busy machine stretches.
    ASSERT_TRUE(
        WaitUntil([&] { return Sandbox::ReadFile(out).compare(0, 9, "stopping\n") == 0; }, 30000));
    auto start = Clock::now();
    int status = peer->Wait(10000);
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_LT(MillisecondsSince(start), 5000);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
