// The main window on a private X display, driven through its UI proxy the way the frame thread
// drives it, with a service object that journals what the window tells it. Run twice: in the
// OpenGL path (Mesa) and, as UIQtSoft_test, with Qt's OpenGL integration off (software path).
#include "appwindow/window/UIQt.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appwindow/display/UIOpenGLWidget.h"
#include "appwindow/window/QtUIProxy.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/FakeWindowService.h"
#include "tests/support/FrameSender.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Xdotool.h"

namespace Vesk {
namespace {

using test::FakeWindowService;
using test::XDisplay;

constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kBlue = 0x0000ff;
constexpr uint32_t kGreen = 0x00ff00;
constexpr uint32_t kWhite = 0xffffff;

// The display and the application, once per program (the display before the application).
XDisplay& Display() {
    return test::XDisplayApp(1600, 1200);
}

bool SoftwareExpected() {
    const char* integration = getenv("QT_XCB_GL_INTEGRATION");
    return integration != nullptr && strcmp(integration, "none") == 0;
}

// Writes one frame the way the frame thread does: borrow a buffer on another thread, fill it,
// hand it over. Its upper half is colour, its lower half bottomColour (the same by default),
// the padding columns green. The buffer's id, or -1.
int SendFrame(UIProxy& proxy, uint8_t rotation, uint32_t width, uint32_t height, uint32_t colour,
              int64_t bottomColour = -1) {
    return test::SendFrame(proxy, rotation, width, height, [&](uint32_t x, uint32_t y) {
        if (x >= width) {
            return kGreen;
        }
        return y >= height / 2 && bottomColour >= 0 ? static_cast<uint32_t>(bottomColour) : colour;
    });
}

class UIQtTest : public testing::Test {
protected:
    void SetUp() override {
        Display();
        test::ResetBacklog();
        m_window = std::make_unique<UIQt>();
    }
    void TearDown() override {
        m_window.reset();
        QApplication::processEvents();
    }

    // Starts the window with a journaling service; the service stays reachable through
    // m_service while the window lives.
    int Start(const WindowService::Info& info, int aboutResult = 0) {
        return m_window->Init([&](UIProxy&) {
            auto service = std::make_unique<FakeWindowService>();
            service->info = info;
            service->aboutResult = aboutResult;
            m_service = service.get();
            return std::unique_ptr<WindowService>(std::move(service));
        });
    }

    // The screen colour at a point of the display widget (its centre by default).
    int64_t DisplayPixel(QPoint at = QPoint(-1, -1)) {
        QWidget* display = m_window->DisplayWidget();
        if (at.x() < 0) {
            at = display->rect().center();
        }
        QPoint global = display->mapToGlobal(at);
        return Display().Pixel(global.x(), global.y());
    }

    bool WaitForPixel(uint32_t colour, QPoint at = QPoint(-1, -1)) {
        return QTest::qWaitFor([&] { return DisplayPixel(at) == colour; }, 10000);
    }

    void Shot(const char* name) {
        const char* dir = getenv("VESK_SHOT_DIR");
        if (dir != nullptr) {
            Display().Screenshot(std::string(dir) + "/" + name +
                                 (SoftwareExpected() ? "-soft.png" : "-gl.png"));
        }
    }

    bool WaitForGeometry(const QRect& expected) {
        return QTest::qWaitFor([&] { return m_window->geometry() == expected; }, 5000);
    }

    std::unique_ptr<UIQt> m_window;
    FakeWindowService* m_service = nullptr;
};

WindowService::Info AppInfo() {
    WindowService::Info info;
    info.title = "红色";
    info.version = "1.0";
    info.portraitWidth = 360;
    info.portraitHeight = 640;
    info.landscapeWidth = 640;
    info.landscapeHeight = 360;
    return info;
}

TEST_F(UIQtTest, OpensAtThePortraitSizeBelowItsTitleBarShowingTheFirstPicture) {
    WindowService::Info info = AppInfo();
    info.portraitWidth = 0;  // out of range: the defaults 540 x 960
    info.portraitHeight = 0;
    ASSERT_EQ(Start(info), 0);
    EXPECT_EQ(m_window->UseGpu(), !SoftwareExpected());
    EXPECT_EQ(test::BacklogHas("get renderer failed, use soft"), SoftwareExpected());
    EXPECT_EQ(m_window->windowTitle(), QString::fromUtf8("红色"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->size() == QSize(540, 1000); }, 5000))
        << m_window->width() << "x" << m_window->height();
    EXPECT_TRUE(m_window->TitleBar()->isVisible());
    EXPECT_EQ(m_window->TitleBar()->height(), 40);
    EXPECT_EQ(m_window->DisplayWidget()->mapTo(m_window.get(), QPoint(0, 0)).y(), 40);
    EXPECT_TRUE(WaitForPixel(kWhite)) << std::hex << DisplayPixel();
    Shot("first-picture");
}

TEST_F(UIQtTest, ARedFrameShowsRedWithoutItsRowPaddingAndFreesItsBuffer) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    // 350 pixels wide: rows padded to 384 with green that must not reach the screen.
    ASSERT_EQ(SendFrame(*m_window->Proxy(), 0, 350, 640, kRed), 0);
    ASSERT_TRUE(WaitForPixel(kRed)) << std::hex << DisplayPixel();
    QWidget* display = m_window->DisplayWidget();
    // The picture's own right edge: in software it keeps its shape, 5 pixels in from the sides.
    QRect picture = m_window->PictureRect();
    EXPECT_EQ(picture.size(), SoftwareExpected() ? QSize(350, 640) : QSize(360, 640));
    QPoint rightEdge(picture.right() - 1, picture.center().y());
    EXPECT_EQ(DisplayPixel(rightEdge), kRed) << std::hex << DisplayPixel(rightEdge);
    EXPECT_TRUE(m_service->Has("SetRotation 0"));  // the first frame always lays out
    // Touches are mapped by the size of what is drawn: the whole content area in OpenGL, the
    // picture scaled into it keeping its aspect in software.
    EXPECT_TRUE(
        m_service->Has(SoftwareExpected() ? "SetWindowSize 350 640" : "SetWindowSize 360 640"));
    Shot("red-frame");

    // Upright: the frame's first rows are the top of the picture.
    ASSERT_GE(SendFrame(*m_window->Proxy(), 0, 350, 640, kRed, kBlue), 0);
    QPoint top(display->width() / 2, display->height() / 4);
    QPoint bottom(display->width() / 2, display->height() * 3 / 4);
    ASSERT_TRUE(WaitForPixel(kBlue, bottom)) << std::hex << DisplayPixel(bottom);
    EXPECT_EQ(DisplayPixel(top), kRed) << std::hex << DisplayPixel(top);
    unsigned char* data = nullptr;
    EXPECT_EQ(m_window->AllocFrameBuffer(0, 350, 640, &data), 0);  // buffer 0 is free again
    m_window->ReleaseFrameBuffer(0);
}

TEST_F(UIQtTest, ARotatedFrameTurnsTheWindowAndTheInputMapping) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    SendFrame(*m_window->Proxy(), 0, 360, 640, kRed);
    ASSERT_TRUE(WaitForPixel(kRed));

    SendFrame(*m_window->Proxy(), 1, 640, 360, kBlue);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_window->size() == QSize(640, 400); }, 5000))
        << m_window->width() << "x" << m_window->height();
    EXPECT_EQ(m_window->minimumSize(), QSize(480, 310));
    EXPECT_TRUE(m_service->Has("SetRotation 1"));
    EXPECT_TRUE(WaitForPixel(kBlue)) << std::hex << DisplayPixel();
    QWidget* display = m_window->DisplayWidget();
    EXPECT_TRUE(QTest::qWaitFor([&] { return display->size() == QSize(640, 360); }, 5000))
        << display->width() << "x" << display->height();
    Shot("rotated-frame");

    SendFrame(*m_window->Proxy(), 0, 360, 640, kRed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->size() == QSize(360, 680); }, 5000));
    EXPECT_EQ(m_window->minimumSize(), QSize(270, 520));
    EXPECT_TRUE(WaitForPixel(kRed));
}

// The frame thread may write into a buffer as soon as its frame was shown: a redraw must show
// the frame as it was, not what the buffer holds now.
TEST_F(UIQtTest, TheFramelessWindowMovesByItsTitleAndResizesByItsEdgesInItsShape) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    SendFrame(*m_window->Proxy(), 0, 360, 640, kRed);
    ASSERT_TRUE(WaitForPixel(kRed));
    m_window->move(300, 200);
    ASSERT_TRUE(WaitForGeometry(QRect(300, 200, 360, 680)))
        << m_window->geometry().x() << "," << m_window->geometry().y();

    // A drag that starts in the middle of the picture changes nothing.
    QWidget* display = m_window->DisplayWidget();
    test::XDrag(display->mapToGlobal(display->rect().center()), 60, 60);
    EXPECT_EQ(m_window->geometry(), QRect(300, 200, 360, 680));
    EXPECT_EQ(m_window->cursor().shape(), Qt::ArrowCursor);

    // The right edge, 90 pixels out: 450 x 840, with 80 pixels added above and below.
    test::XDrag(QPoint(300 + 359, 200 + 340), 90, 0);
    EXPECT_TRUE(WaitForGeometry(QRect(300, 120, 450, 840)))
        << m_window->geometry().x() << "," << m_window->geometry().y() << " " << m_window->width()
        << "x" << m_window->height();
    EXPECT_EQ(m_window->cursor().shape(), Qt::ArrowCursor);

    // The title area moves the window and keeps its size.
    auto* title = m_window->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    test::XDrag(title->mapToGlobal(title->rect().center()), 100, 50);
    EXPECT_TRUE(WaitForGeometry(QRect(400, 170, 450, 840)))
        << m_window->geometry().x() << "," << m_window->geometry().y() << " " << m_window->width()
        << "x" << m_window->height();
    Shot("moved-and-resized");

    // 300 pixels wider would make it 1373 pixels high, more than the 1200 of the screen: the
    // window keeps its size.
    test::XDrag(QPoint(400 + 449, 170 + 420), 300, 0);
    QTest::qWait(200);
    EXPECT_EQ(m_window->geometry(), QRect(400, 170, 450, 840));
}

TEST_F(UIQtTest, MouseButtonsOnThePictureBecomeTouchesAndHoverSendsNothing) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    SendFrame(*m_window->Proxy(), 0, 360, 640, kRed);
    ASSERT_TRUE(WaitForPixel(kRed));
    QWidget* display = m_window->DisplayWidget();
    auto touches = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : m_service->Journal()) {
            if (line.rfind("SendTouch", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    };

    QPoint at = display->mapToGlobal(QPoint(100, 200));
    test::Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    test::XDrag(display->mapToGlobal(QPoint(50, 60)), 30, 40);
    at = display->mapToGlobal(QPoint(150, 300));
    test::Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});  // hover
    std::vector<std::string> expected{"SendTouch 1 100 200", "SendTouch 0 100 200",
                                      "SendTouch 1 50 60", "SendTouch 2 80 100",
                                      "SendTouch 0 80 100"};
    EXPECT_TRUE(QTest::qWaitFor([&] { return touches() == expected; }, 5000))
        << testing::PrintToString(touches());
    EXPECT_EQ(m_window->geometry().size(), QSize(360, 680));
}

TEST_F(UIQtTest, ARedrawShowsTheCopyOfTheLastFrameNotItsReusedBuffer) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    ASSERT_EQ(SendFrame(*m_window->Proxy(), 0, 360, 640, kRed), 0);
    ASSERT_TRUE(WaitForPixel(kRed));

    unsigned char* data = nullptr;
    ASSERT_EQ(m_window->AllocFrameBuffer(0, 360, 640, &data), 0);
    memset(data, 0xff, 64 * 4 * 640);  // the reader scribbles into the re-used buffer
    ASSERT_EQ(m_window->AllocFrameBuffer(0, 64, 64, &data), 1);
    m_window->ReleaseFrameBuffer(0);
    ASSERT_EQ(m_window->AllocFrameBuffer(0, 64, 64, &data), 0);  // re-made for another size
    m_window->SlotImageUpdate();
    QTest::qWait(300);
    EXPECT_EQ(DisplayPixel(), kRed) << std::hex << DisplayPixel();
    m_window->ReleaseFrameBuffer(0);
    m_window->ReleaseFrameBuffer(1);
}

TEST_F(UIQtTest, AFrameThreadWaitingForABufferIsLetGoWhenTheWindowCloses) {
    ASSERT_EQ(Start(AppInfo()), 0);
    std::atomic<int> last{0};
    std::thread frameThread([&] {
        unsigned char* data = nullptr;
        int id = 0;
        while (id >= 0) {
            id = m_window->Proxy()->UIAllocImage(0, 360, 640, &data);
            last.store(id);
        }
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_window->FrameBufferCount() == FrameBufferPool::kMaxBuffers; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(m_window->FrameBufferCount(), FrameBufferPool::kMaxBuffers);
    m_window->SlotCloseWindow();
    frameThread.join();
    EXPECT_EQ(last.load(), -1);
}

TEST_F(UIQtTest, TheTwoClosePathsTellTheServiceApart) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->SlotCloseWindow();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_TRUE(m_service->Has("Stop"));
    EXPECT_FALSE(m_service->Has("CloseWindow"));

    UIQt other;
    FakeWindowService* service = nullptr;
    ASSERT_EQ(other.Init([&](UIProxy&) {
        auto made = std::make_unique<FakeWindowService>();
        made->info = AppInfo();
        service = made.get();
        return std::unique_ptr<WindowService>(std::move(made));
    }),
              0);
    other.close();  // any other close request, e.g. the desktop's shortcut
    EXPECT_TRUE(service->Has("CloseWindow"));
}

// A save-path question from a link thread, as the desktop service's request asks it: the
// answer, and whether the thread was released before the service object went.
class SaveQuestion {
public:
    ~SaveQuestion() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void Ask(UIProxy& proxy, const std::string& fileName) {
        m_thread = std::thread([this, &proxy, fileName] {
            std::string answer = "unanswered";
            proxy.UIGetUserSavePath(&fileName, &answer);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answer = answer;
            m_answered = true;
            m_cond.notify_all();
        });
    }
    bool WaitAnswered(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_answered; });
    }
    bool Answered() { return WaitAnswered(0); }
    std::string Answer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answer;
    }
    std::atomic<bool> releasedBeforeServiceEnd{false};

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_answered = false;
    std::string m_answer;
};

// A service whose end waits for its link thread, as the real one's server stop does; bounded
// here, so that a window that never releases the thread fails the test instead of hanging it.
class LinkThreadService : public FakeWindowService {
public:
    explicit LinkThreadService(SaveQuestion& question) : m_question(question) {}
    ~LinkThreadService() override {
        m_question.releasedBeforeServiceEnd = m_question.WaitAnswered(5000);
    }

private:
    SaveQuestion& m_question;
};

class UIQtSaveQuestionTest : public UIQtTest {
protected:
    int StartWith(SaveQuestion& question) {
        return m_window->Init([&](UIProxy&) {
            auto service = std::make_unique<LinkThreadService>(question);
            service->info = AppInfo();
            m_service = service.get();
            return std::unique_ptr<WindowService>(std::move(service));
        });
    }
    // Destroys the window; its teardown must end well within the service's own bound.
    void DestroyWindowPromptly(SaveQuestion& question) {
        QElapsedTimer timer;
        timer.start();
        m_window.reset();
        EXPECT_LT(timer.elapsed(), 3000);
        EXPECT_TRUE(question.releasedBeforeServiceEnd);
        EXPECT_EQ(question.Answer(), "");
    }
};

TEST_F(UIQtSaveQuestionTest, AQuestionStillQueuedWhenTheWindowIsDestroyedIsAnsweredEmpty) {
    SaveQuestion question;
    ASSERT_EQ(StartWith(question), 0);
    question.Ask(*m_window->Proxy(), "a.png");
    // The question waits in the GUI thread's queue, which does not turn before the window goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(question.Answered());
    DestroyWindowPromptly(question);
}

// Closed by its user or by the desktop service while the save dialog is open: the dialog goes
// with the window and the question is answered "" at once.
TEST_F(UIQtSaveQuestionTest, AWindowClosedWhileTheSaveDialogIsOpenAnswersEmpty) {
    for (bool byService : {false, true}) {
        SCOPED_TRACE(byService ? "closed by the desktop service" : "closed by its user");
        if (!m_window) {
            m_window = std::make_unique<UIQt>();
        }
        SaveQuestion question;
        ASSERT_EQ(StartWith(question), 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        bool closed = false;
        bool rescued = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (closed) {
                // The dialog outlived the window: reject it, so that the test ends.
                if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                    rescued = true;
                    dialog->reject();
                }
                return;
            }
            if (qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) == nullptr) {
                return;
            }
            closed = true;
            poll.setInterval(3000);
            if (byService) {
                emit m_window->Proxy()->UICloseWindow();
            } else {
                m_window->close();
            }
        });
        poll.start(50);
        question.Ask(*m_window->Proxy(), "b.png");
        EXPECT_TRUE(QTest::qWaitFor([&] { return question.Answered(); }, 10000));
        poll.stop();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(rescued);
        EXPECT_EQ(question.Answer(), "");
        EXPECT_FALSE(m_window->isVisible());
        EXPECT_TRUE(m_service->Has(byService ? "Stop" : "CloseWindow"));
        DestroyWindowPromptly(question);
    }
}

// The window may hear of one state more than once (its own change, then the window manager's
// confirmation): only a state that differs from the last one reported goes to the service.
TEST_F(UIQtTest, AWindowStateChangeIsReportedOnce) {
    ASSERT_EQ(Start(AppInfo()), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->setWindowState(Qt::WindowMaximized);
    QApplication::processEvents();
    ASSERT_EQ(m_service->Count("ChangeWindowState 3"), 1);
    for (int i = 0; i < 2; ++i) {
        QWindowStateChangeEvent again(Qt::WindowNoState);
        QApplication::sendEvent(m_window.get(), &again);
    }
    QApplication::processEvents();
    EXPECT_EQ(m_service->Count("ChangeWindowState 3"), 1);
    m_window->setWindowState(Qt::WindowNoState);
    QApplication::processEvents();
    EXPECT_EQ(m_service->Count("ChangeWindowState 1"), 1);
}

TEST_F(UIQtTest, StartUpFailsWhenTheServiceOrTheAboutInformationFails) {
    EXPECT_EQ(m_window->Init([](UIProxy&) { return std::unique_ptr<WindowService>(); }), -1);
    EXPECT_FALSE(m_window->isVisible());

    UIQt other;
    ASSERT_EQ(other.Init([&](UIProxy&) {
        auto made = std::make_unique<FakeWindowService>();
        made->aboutResult = -1;
        return std::unique_ptr<WindowService>(std::move(made));
    }),
              -1);
    EXPECT_TRUE(test::BacklogHas("connect daemon service failed!"));
    EXPECT_TRUE(test::BacklogHas("init About Dailog failed!"));
    EXPECT_FALSE(other.isVisible());
}

// Text of the Android side is shown as it is: a title with markup is its literal text in the
// title bar and in the about dialog (as wide as those characters are), and a title that begins
// like a picture line is a line of text there, not the picture it names.
TEST_F(UIQtTest, TheTitleIsShownAsItsLiteralText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString png = dir.filePath("host.png");
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(png));
    const std::string titles[] = {
        "<b>Bold</b><img src=\"" + png.toStdString() + "\">",
        "image:" + png.toStdString(),
        "gif:" + png.toStdString(),
    };
    int shot = 0;
    for (const std::string& title : titles) {
        m_window = std::make_unique<UIQt>();
        WindowService::Info info = AppInfo();
        info.title = title;
        ASSERT_EQ(Start(info), 0) << title;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get())) << title;
        const QString literal = QString::fromStdString(title);

        auto* bar = m_window->findChild<QLabel*>("titleLabel");
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->text(), literal);
        EXPECT_GE(bar->sizeHint().width(), bar->fontMetrics().horizontalAdvance(literal)) << title;

        m_window->ShowAboutDialog();
        QWidget* about = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() == "VeskDialogService" && top->isVisible()) {
                    about = top;
                }
            }
            return about != nullptr;
        }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
        QLabel* line = nullptr;
        for (QLabel* label : about->findChildren<QLabel*>()) {
            if (label->text() == literal) {
                line = label;
            }
        }
        ASSERT_NE(line, nullptr) << title;
        EXPECT_TRUE(line->pixmap() == nullptr || line->pixmap()->isNull()) << title;
        EXPECT_EQ(line->movie(), nullptr) << title;
        EXPECT_GE(line->sizeHint().width(), line->fontMetrics().horizontalAdvance(literal))
            << title;
        Shot(("literal-title-" + std::to_string(shot++)).c_str());
        about->hide();
    }
}

}  // namespace
}  // namespace Vesk
