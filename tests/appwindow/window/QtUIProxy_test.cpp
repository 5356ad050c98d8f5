// The UI proxy against a small receiver wired the way the main window wires itself: the
// signals by their string signatures, the save-path request through the proxy's own answerer
// (SetSavePathFunc). Link threads call the proxy; the receiver's slots must run on the GUI
// thread, in order, with the arguments given; a save path asked on the GUI thread is refused.
#include "appwindow/window/QtUIProxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QThread>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/qtchecks/QtChecks.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace {

// Stands in for the main window: journals each slot and whether it ran on the GUI thread.
class Receiver : public QObject {
    Q_OBJECT

public:
    std::vector<std::string> journal;
    bool allOnGuiThread = true;
    std::string savePathAnswer = "/home/ann/Downloads/a.png";

public slots:
    void SlotCloseWindow() { Note("close"); }
    void ActiveWindowFunc() { Note("active"); }
    void GetUserSavePath(const std::string* fileName, std::string* result) {
        Note("savepath " + *fileName);
        *result = savePathAnswer;
    }
    void SlotUpdateShareResult(int result, const QString& description) {
        Note("share " + std::to_string(result) + " " + description.toStdString());
    }
    void SlotUpdateProgress(unsigned int progress) { Note("progress " + std::to_string(progress)); }
    void SlotSetUpdateForce() { Note("force"); }
    void SlotStartInputIme() { Note("ime on"); }
    void SlotStopInputIme() { Note("ime off"); }
    void OnDisplayDataUpdate(int imageID) { Note("image " + std::to_string(imageID)); }

private:
    void Note(const std::string& line) {
        journal.push_back(line);
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
    }
};

// The main window's wiring of the notifications: signal, slot.
struct Wire {
    const char* signal;
    const char* slot;
};
const Wire kWiring[] = {
    {"2UICloseWindow()", "1SlotCloseWindow()"},
    {"2UIActiveWindow()", "1ActiveWindowFunc()"},
    {"2UIUpdateShareResult(int, const QString &)", "1SlotUpdateShareResult(int, const QString &)"},
    {"2UIUpdateProgress(unsigned int)", "1SlotUpdateProgress(unsigned int)"},
    {"2UISetUpdateForce()", "1SlotSetUpdateForce()"},
    {"2UIStartInputIme()", "1SlotStartInputIme()"},
    {"2UIStopInputIme()", "1SlotStopInputIme()"},
    {"2UIImageReady(int)", "1OnDisplayDataUpdate(int)"},
};

class QtUIProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Wire& wire : kWiring) {
            ASSERT_TRUE(QObject::connect(&m_proxy, wire.signal, &m_receiver, wire.slot))
                << wire.signal;
        }
        // The save path as the main window answers it: through the proxy's answerer.
        m_proxy.SetSavePathFunc([this](const std::string* fileName, std::string* result) {
            m_receiver.GetUserSavePath(fileName, result);
        });
    }

    // Runs calls on a link thread while the GUI thread keeps its event loop turning, then
    // delivers what is still queued.
    void OnLinkThread(const std::function<void()>& calls) {
        std::atomic<bool> done{false};
        std::thread link([&] {
            calls();
            done = true;
        });
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        link.join();
        QCoreApplication::processEvents();
    }

    QtUIProxy m_proxy;
    Receiver m_receiver;
};

TEST_F(QtUIProxyTest, NotificationsReachTheGuiThreadInOrder) {
    UIProxy* ui = &m_proxy;
    std::string answer;
    OnLinkThread([&] {
        ui->UIStartInputIme();
        ui->UIImageReady(3);
        ui->UIImageReady(3);
        ui->UIUpdateProgress(42);
        ui->UIUpdateShareResult(-1, std::string("disk full\0hidden", 16));
        ui->UIUpdateShareResult(0, "\xe5\xae\x8c\xe6\x88\x90");
        ui->UISetUpdateForce();
        ui->UIActiveWindow();
        ui->UIStopInputIme();
        ui->UICloseWindow();
        // The one call that waits: the answer is there when it returns.
        std::string name = "a.png";
        ui->UIGetUserSavePath(&name, &answer);
    });
    EXPECT_EQ(m_receiver.journal,
              (std::vector<std::string>{"ime on", "image 3", "image 3", "progress 42",
                                        "share -1 disk full", "share 0 \xe5\xae\x8c\xe6\x88\x90",
                                        "force", "active", "ime off", "close", "savepath a.png"}));
    EXPECT_TRUE(m_receiver.allOnGuiThread);
    EXPECT_EQ(answer, "/home/ann/Downloads/a.png");
}

// The GUI thread would wait for itself: its request is answered "" at once, without asking.
// Once the window has gone, a waiting request and every later one are answered "" and the
// answerer is never run for them.
TEST_F(QtUIProxyTest, SavePathRefusedOnTheGuiThreadAndAfterTheWindowWent) {
    UIProxy* ui = &m_proxy;
    test::ResetBacklog();
    std::string name = "a.png";
    std::string answer = "unanswered";
    ui->UIGetUserSavePath(&name, &answer);
    EXPECT_EQ(answer, "");
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_receiver.journal.empty());
    EXPECT_TRUE(test::BacklogHas("save path asked on the GUI thread"));

    // A link thread's request waits while the GUI thread is busy; the window's end releases it.
    answer = "unanswered";
    std::atomic<bool> released{false};
    std::thread link([&] {
        ui->UIGetUserSavePath(&name, &answer);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_proxy.CloseSavePath();
    // Bound: the release is immediate, 5 s is far beyond it. Events turn meanwhile, so a
    // request that closing left waiting would be answered by the receiver and show here.
    QElapsedTimer timer;
    timer.start();
    while (!released && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(released);
    link.join();
    EXPECT_EQ(answer, "");
    OnLinkThread([&] { ui->UIGetUserSavePath(&name, &answer); });
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(m_receiver.journal.empty());
}

TEST_F(QtUIProxyTest, FrameBufferHooksRunOnTheCallersThread) {
    UIProxy* ui = &m_proxy;
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    EXPECT_EQ(ui->UIAllocImage(1, 64, 32, &data), -1);
    EXPECT_EQ(data, &sentinel);
    ui->UIReleaseImage(5);  // no hook: nothing happens

    std::vector<unsigned char> buffer(64 * 32 * 4);
    std::vector<std::string> calls;
    std::thread::id hookThread;
    m_proxy.SetAllocImageFunc(
        [&](unsigned char rotation, unsigned int width, unsigned int height, unsigned char** out) {
            calls.push_back("alloc " + std::to_string(rotation) + " " + std::to_string(width) +
                            " " + std::to_string(height));
            hookThread = std::this_thread::get_id();
            *out = buffer.data();
            return 7;
        });
    m_proxy.SetReleaseImageFunc([&](int id) { calls.push_back("release " + std::to_string(id)); });
    std::thread::id frameThread;
    int id = 0;
    std::thread frame([&] {
        frameThread = std::this_thread::get_id();
        id = ui->UIAllocImage(1, 64, 32, &data);
        ui->UIReleaseImage(id);
    });
    frame.join();
    EXPECT_EQ(id, 7);
    EXPECT_EQ(data, buffer.data());
    EXPECT_EQ(hookThread, frameThread);
    EXPECT_EQ(calls, (std::vector<std::string>{"alloc 1 64 32", "release 7"}));

    // A new hook replaces the old one.
    m_proxy.SetAllocImageFunc(
        [](unsigned char, unsigned int, unsigned int, unsigned char**) { return -5; });
    EXPECT_EQ(ui->UIAllocImage(0, 1, 1, &data), -5);
}

// The check that every slot reached from another thread begins with: it holds in release
// builds too, where it logs instead of asserting.
TEST(GuiThreadCheck, PassesOnTheGuiThreadAndLogsAnErrorOffIt) {
    test::ResetBacklog();
    EXPECT_TRUE(CheckGuiThread("test", "SlotOnGui"));
    bool offThread = true;
    std::thread link([&] { offThread = CheckGuiThread("test", "SlotOffGui"); });
    link.join();
    EXPECT_FALSE(offThread);
    EXPECT_FALSE(test::BacklogHas("SlotOnGui"));
    EXPECT_TRUE(test::BacklogHas("SlotOffGui called off the GUI thread"));
}

// The main window and later code find the proxy by these: the signal list in its order, and
// the cast by the interface name.
TEST_F(QtUIProxyTest, MetaObject) {
    const QMetaObject* meta = m_proxy.metaObject();
    EXPECT_STREQ(meta->className(), "Vesk::QtUIProxy");
    std::vector<std::string> names;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        EXPECT_EQ(method.methodType(), QMetaMethod::Signal) << method.methodSignature().data();
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        names.push_back(method.methodSignature().toStdString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "UICloseWindow()", "UIActiveWindow()",
                         "UIGetUserSavePath(const std::string*,std::string*)",
                         "UIUpdateShareResult(int,QString)", "UIUpdateProgress(uint)",
                         "DisplayDataUpdate(const unsigned char*,uint)", "UISetUpdateForce()",
                         "UIStartInputIme()", "UIStopInputIme()", "UIImageReady(int)"}));
    EXPECT_EQ(m_proxy.qt_metacast("UIProxy"), static_cast<void*>(static_cast<UIProxy*>(&m_proxy)));
}

}  // namespace
}  // namespace Vesk

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "QtUIProxy_test.moc"
