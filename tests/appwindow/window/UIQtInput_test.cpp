// The main window's input routing on a private X display. Over the real service object, what
// xdotool does in the window arrives at the stand-in Android side byte for byte: touches,
// wheel swipes and key events at its input service, input-method text and edit keys at the
// stand-in input method. Over the journalling service, the routing rules themselves: keys of
// the text box by kind and modifiers, the caps-lock alignment, the wheel's amounts, back with
// the input view open, full screen by the title area and Escape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>
#include <QWheelEvent>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appwindow/window/UIQt.h"
#include "tests/android/support/DisplayProducer.h"
#include "tests/android/support/ImeClientRun.h"
#include "tests/android/support/InputLines.h"
#include "tests/appwindow/support/FakeServiceWindowSuite.h"
#include "tests/appwindow/support/ServiceWindowSuite.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/Xdotool.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;
constexpr int kDisplayIndex = 0;
constexpr int kCapsLock = 0x01000024;

// The window manager runs from the start: the full-screen test needs one.
XDisplay& Screen() {
    return XDisplayApp(1600, 1400, true);
}

std::string At(int value) {
    return std::to_string(value);
}

// The window over the real service object: the desktop service is its test server, the
// Android input service the stand-in, and the stand-in display producer has sent the display
// information (a 720 x 1280 display, index 0) and one red frame. The window's display widget
// is 720 x 1280 as well, so window pixels are display pixels.
class WindowInputTest : public ServiceWindowSuite {
protected:
    void SetUp() override {
        Screen();
        ServiceWindowSuite::SetUp();
        ASSERT_EQ(StartWindow(), 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        m_producer = DisplayProducer::Start(
            "window7", {"display", At(kDisplayIndex), "720", "1280", "4", "320", "stream", "frames",
                        "1", "720x1280", "0", "0", "solid", "ff0000"});
        ASSERT_TRUE(m_producer);
        ASSERT_TRUE(m_producer->WaitFor("first-frame", kWaitMs));
        EXPECT_EQ(m_producer->Read("display"), "0");
        QWidget* display = m_window->DisplayWidget();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QPoint centre = display->mapToGlobal(display->rect().center());
                return Screen().Pixel(centre.x(), centre.y()) == 0xff0000;
            },
            kWaitMs));
        ASSERT_EQ(display->size(), QSize(720, 1280));
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    }

    QPoint Global(int x, int y) { return m_window->DisplayWidget()->mapToGlobal(QPoint(x, y)); }

    std::unique_ptr<DisplayProducer> m_producer;
};

// One wheel swipe as the Android display receives it: a down, 49 moves of step pixels, the up.
void AddSwipe(std::vector<std::string>& lines, int x, int y, int step) {
    lines.push_back(TouchLine(kDisplayIndex, 0, x, y));
    for (int i = 0; i < 49; ++i) {
        y += step;
        lines.push_back(TouchLine(kDisplayIndex, 2, x, y));
    }
    lines.push_back(TouchLine(kDisplayIndex, 1, x, y));
}

TEST_F(WindowInputTest, AClickADragAndWheelTurnsReachTheAndroidDisplay) {
    Xdotool({"mousemove", At(Global(100, 200).x()), At(Global(100, 200).y()), "click", "1"});
    XDrag(Global(50, 60), 30, 40);
    // The second press of a double click comes as a double click of its own: down and up.
    Xdotool({"mousemove", At(Global(400, 500).x()), At(Global(400, 500).y()), "click", "--repeat",
             "2", "--delay", "50", "1"});
    XMouseTo(Global(150, 300));  // hover: nothing
    Xdotool({"click", "4"});     // one notch up: the finger moves down the display
    std::vector<std::string> expected{
        TouchLine(kDisplayIndex, 0, 100, 200), TouchLine(kDisplayIndex, 1, 100, 200),
        TouchLine(kDisplayIndex, 0, 50, 60),   TouchLine(kDisplayIndex, 2, 80, 100),
        TouchLine(kDisplayIndex, 1, 80, 100),  TouchLine(kDisplayIndex, 0, 400, 500),
        TouchLine(kDisplayIndex, 1, 400, 500), TouchLine(kDisplayIndex, 0, 400, 500),
        TouchLine(kDisplayIndex, 1, 400, 500),
    };
    // 1280 / 5 = 256 pixels in 50 steps of 5.
    AddSwipe(expected, 150, 300, 5);
    // The next notch once the swipe has ended on the Android display.
    InputEvents(expected.size());
    Xdotool({"click", "5"});  // one notch down: up the display, from 300
    AddSwipe(expected, 150, 300, -5);
    EXPECT_EQ(InputEvents(expected.size()), expected);
    EXPECT_EQ(m_window->geometry().size(), QSize(720, 1320));  // no press moved or resized it
}

TEST_F(WindowInputTest, ShiftAAndEscapeAreSentAsKeysAndPauseIsNot) {
    Xdotool({"keydown", "shift", "keydown", "a", "keyup", "a", "keyup", "shift"});
    Xdotool({"key", "Pause"});
    Xdotool({"key", "Escape"});
    std::vector<std::string> expected{
        KeyLine(kDisplayIndex, 0, 59, 1),  // shift down, already with its meta state
        KeyLine(kDisplayIndex, 0, 29, 1),  KeyLine(kDisplayIndex, 1, 29, 1),
        KeyLine(kDisplayIndex, 1, 59, 0),  KeyLine(kDisplayIndex, 0, 111, 0),
        KeyLine(kDisplayIndex, 1, 111, 0),
    };
    EXPECT_EQ(InputEvents(expected.size()), expected);
    QTest::qWait(200);
    EXPECT_EQ(m_input->Journal().size(), expected.size());
}

// The Android input method opens its input view: the text box takes the keys, typed text and
// edit keys wait at the input-method text service until fetched, and nothing of it reaches the
// input service as key events. Closing the view gives the keys back to the window.
TEST_F(WindowInputTest, TextTypedWhileTheInputViewIsOpenReachesTheAndroidInputMethod) {
    ImeClientRun client(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(client.Installed());
    std::string go = client.SignalPath();
    ASSERT_FALSE(go.empty());
    auto run = client.Run(kDisplayIndex, ImeClientRun::TwoFetchSteps(go));
    QTextEdit* box = m_window->Form().textEdit;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return box->hasFocus(); }, Sandbox::kAndroidStartMs + kWaitMs));

    Xdotool({"type", "hello"});
    Xdotool({"key", "BackSpace"});
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    EXPECT_EQ(run.get(), ImeClientRun::HelloAndBackSpaceLines(go));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !box->hasFocus(); }, kWaitMs));
    EXPECT_TRUE(box->toPlainText().isEmpty());
    EXPECT_EQ(m_input->Journal(), std::vector<std::string>{});

    Xdotool({"key", "b"});
    std::vector<std::string> expected{KeyLine(kDisplayIndex, 0, 30, 0),
                                      KeyLine(kDisplayIndex, 1, 30, 0)};
    EXPECT_EQ(InputEvents(expected.size()), expected);
}

// The window closes while its text box has the keys: the service's end closes the input view,
// and the text box's loss of the keys must not wait for the window's own end (a process that
// hung there kept its window slot).
TEST_F(WindowInputTest, TheWindowEndsWhileItsTextBoxHasTheKeys) {
    m_window->SlotStartInputIme();
    QTextEdit* box = m_window->Form().textEdit;
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, kWaitMs));
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done; })) {
            std::fprintf(stderr, "the window did not end\n");
            std::_Exit(1);
        }
    });
    m_window.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
}

// The window over the journalling service.
class InputRoutingTest : public FakeServiceWindowSuite {
protected:
    void SetUp() override {
        Screen();
        StartWindow("输入");
    }

    void Activate() {
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    }
};

// Keys of the text box while the input view is open, one press and release each (with those
// of its modifiers, pressed first and released last).
TEST_F(InputRoutingTest, KeysOfTheTextBoxGoByTheirKindAndModifiers) {
    QApplication::clipboard()->setText(QString::fromUtf8("粘贴"));
    m_window->SlotStartInputIme();
    EXPECT_TRUE(BacklogHas("Start Input"));
    QTextEdit* box = m_window->Form().textEdit;
    auto down = [](int key) { return "SendKey 0 " + At(key); };
    auto up = [](int key) { return "SendKey 1 " + At(key); };
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases{
        {Qt::Key_A, Qt::NoModifier, {"SendInputImeText a"}},
        {Qt::Key_Backspace, Qt::NoModifier, {"SendInputImeKey " + At(Qt::Key_Backspace)}},
        {Qt::Key_Return, Qt::NoModifier, {"SendInputImeKey " + At(Qt::Key_Return)}},
        {Qt::Key_F5, Qt::NoModifier, {down(Qt::Key_F5), up(Qt::Key_F5)}},
        {Qt::Key_C,
         Qt::ControlModifier,
         {down(Qt::Key_Control), down(Qt::Key_C), up(Qt::Key_C), up(Qt::Key_Control)}},
        // pasted by the text box, then committed as typed text
        {Qt::Key_V,
         Qt::ControlModifier,
         {down(Qt::Key_Control), "SendInputImeText 粘贴", up(Qt::Key_Control)}},
        // not Ctrl alone: the text box's, which leaves it
        {Qt::Key_V,
         Qt::ControlModifier | Qt::ShiftModifier,
         {down(Qt::Key_Shift), down(Qt::Key_Control), up(Qt::Key_Control), up(Qt::Key_Shift)}},
        // sent and typed
        {Qt::Key_X,
         Qt::AltModifier,
         {down(Qt::Key_Alt), down(Qt::Key_X), "SendInputImeText x", up(Qt::Key_X),
          up(Qt::Key_Alt)}},
        // Escape is the application's whoever holds the keys
        {Qt::Key_Escape, Qt::NoModifier, {down(Qt::Key_Escape), up(Qt::Key_Escape)}},
    };
    const std::vector<std::string> prefixes{"SendKey", "SendInputIme"};
    for (const Case& c : cases) {
        size_t from = m_service->Size();
        QTest::keyClick(box, c.key, c.modifiers);
        EXPECT_EQ(m_service->Lines(prefixes, from), c.sent)
            << "key " << std::hex << c.key << " modifiers " << c.modifiers;
        EXPECT_TRUE(box->toPlainText().isEmpty());
    }

    // A key Qt cannot name releases every key held on the Android side.
    size_t from = m_service->Size();
    QKeyEvent unknown(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier);
    QApplication::sendEvent(box, &unknown);
    EXPECT_EQ(m_service->Lines(prefixes, from), std::vector<std::string>{"SendKey 2 0"});
}

TEST_F(InputRoutingTest, BackIsSentTwiceWhileTheInputViewIsOpen) {
    m_window->SlotStartInputIme();
    m_window->SlotTitleClicked(UIWindowManager::Back);
    EXPECT_EQ(m_service->Count("SendBackEvent"), 2);
    m_window->SlotStopInputIme();
    EXPECT_TRUE(BacklogHas("Stop Input"));
    m_window->SlotTitleClicked(UIWindowManager::Back);
    EXPECT_EQ(m_service->Count("SendBackEvent"), 3);
}

// Clicking a title-bar button leaves the keys with the window: Space after back is the
// application's, not a second back.
TEST_F(InputRoutingTest, KeysAfterATitleButtonStillGoToTheApplication) {
    Activate();
    auto* back = m_window->findChild<QWidget*>("backButton");
    ASSERT_NE(back, nullptr);
    QPoint at = back->mapToGlobal(back->rect().center());
    Xdotool({"mousemove", At(at.x()), At(at.y()), "click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->Count("SendBackEvent") == 1; }, kWaitMs));
    size_t from = m_service->Size();
    Xdotool({"key", "space"});
    Xdotool({"key", "Right"});
    EXPECT_EQ(
        m_service->Lines({"SendKey 0", "SendKey 1", "SendBackEvent"}, from),
        (std::vector<std::string>{"SendKey 0 32", "SendKey 1 32", "SendKey 0 " + At(Qt::Key_Right),
                                  "SendKey 1 " + At(Qt::Key_Right)}));
}

// A modal dialog of the window (the about box, a save question) gives the keys back to the
// application when it closes, whichever widget Qt hands the focus to.
TEST_F(InputRoutingTest, KeysAfterAModalDialogStillGoToTheApplication) {
    Activate();
    QDialog dialog(m_window.get());
    dialog.setModal(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, kWaitMs));
    dialog.accept();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get(), kWaitMs));
    size_t from = m_service->Size();
    Xdotool({"key", "x"});
    EXPECT_EQ(
        m_service->Lines({"SendKey 0", "SendKey 1"}, from),
        (std::vector<std::string>{"SendKey 0 " + At(Qt::Key_X), "SendKey 1 " + At(Qt::Key_X)}));
}

// The first key after the window gained the focus aligns the Android caps-lock state with the
// host's; a Caps Lock key in that place is only that alignment, with the state after it.
TEST_F(InputRoutingTest, TheFirstKeyAfterFocusInAlignsCapsLock) {
    Activate();
    const std::string caps = At(kCapsLock);
    const std::vector<std::string> prefixes{"SendKey", "SyncCapsLock", "PauseDisplay"};
    size_t from = m_service->Size();
    Xdotool({"key", "Caps_Lock"});  // host: off -> on
    Xdotool({"key", "a"});
    m_window->Form().textEdit->setFocus();  // the window loses the focus
    m_window->setFocus();
    Xdotool({"key", "b"});
    Xdotool({"key", "Caps_Lock"});  // host: back to off
    EXPECT_EQ(m_service->Lines(prefixes, from),
              (std::vector<std::string>{
                  "SyncCapsLock 1 " + caps,  // the press itself is not sent
                  "SendKey 1 " + caps,
                  "SendKey 0 65",
                  "SendKey 1 65",
                  "SendKey 2 0",  // focus out: every held key is released
                  "PauseDisplay 0",
                  "SyncCapsLock 1 " + caps,  // read from the key's Lock bit
                  "SendKey 0 66",
                  "SendKey 1 66",
                  "SendKey 0 " + caps,
                  "SendKey 1 " + caps,
              }));
}

// Positions between pixels go to the nearest one; a move without a pressed button is hover.
TEST_F(InputRoutingTest, TouchesAreAtTheNearestPixel) {
    QWidget* display = m_window->DisplayWidget();
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QPointF global = at + QPointF(display->mapToGlobal(QPoint(0, 0)));
        QMouseEvent event(type, at, global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(display, &event);
    };
    XMouseTo(display->mapToGlobal(QPoint(10, 20)));  // the window reads the pointer itself
    send(QEvent::MouseMove, QPointF(5.2, 7.7), Qt::NoButton);
    send(QEvent::MouseButtonPress, QPointF(10.6, 20.4), Qt::LeftButton);
    send(QEvent::MouseMove, QPointF(12.5, 30.49), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPointF(12.4, 30.6), Qt::NoButton);
    EXPECT_EQ(
        m_service->Lines({"SendTouch"}),
        (std::vector<std::string>{"SendTouch 1 11 20", "SendTouch 2 13 30", "SendTouch 0 12 31"}));
}

// Wheel amounts at a point of the display widget: whole notches, a touch pad's pixels.
TEST_F(InputRoutingTest, WheelTurnsSendTheirVerticalAmount) {
    QWidget* display = m_window->DisplayWidget();
    // The display is laid out at the application's size before a turn is judged against it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->size() == QSize(360, 640); }, kShowMs))
        << "display " << display->width() << "x" << display->height();
    QPoint local(30, 40);
    struct Case {
        QPoint pixels;
        QPoint angle;
        std::vector<std::string> sent;
    };
    const std::string at = "SendWheel 0 30 40 ";
    const std::vector<Case> cases{
        {QPoint(0, 0), QPoint(0, 120), {at + "1"}},
        {QPoint(0, 0), QPoint(0, -360), {at + "-3"}},
        {QPoint(0, -12), QPoint(0, -96), {at + "-12"}},  // pixels go before notches
        {QPoint(0, 0), QPoint(0, -8), {at + "-1"}},      // less than half a notch
        {QPoint(0, 0), QPoint(120, 0), {}},              // sideways
        {QPoint(7, 0), QPoint(56, 0), {}},
        {QPoint(0, 0), QPoint(0, 0), {}},
    };
    for (const Case& c : cases) {
        size_t from = m_service->Size();
        QPointF global = display->mapToGlobal(local);
        QWheelEvent wheel(QPointF(m_window->mapFromGlobal(global.toPoint())), global, c.pixels,
                          c.angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(m_window.get(), &wheel);
        EXPECT_EQ(m_service->Lines({"SendWheel"}, from), c.sent)
            << c.pixels.x() << "," << c.pixels.y() << " " << c.angle.x() << "," << c.angle.y()
            << " at " << global.x() << "," << global.y() << " display "
            << display->mapToGlobal(QPoint(0, 0)).x() << ","
            << display->mapToGlobal(QPoint(0, 0)).y() << " " << display->width() << "x"
            << display->height() << (display->isVisible() ? "" : " hidden") << " now "
            << (m_window->DisplayWidget() == display ? "same" : "another") << " widget";
    }
}

// The right button on the title area is the title bar's own: it does not move the window.
TEST_F(InputRoutingTest, ARightButtonDragOnTheTitleDoesNotMoveTheWindow) {
    m_window->move(200, 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_window->pos() == QPoint(200, 100); }, kWaitMs));
    auto* title = m_window->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    QPoint at = title->mapToGlobal(title->rect().center());
    Xdotool({"mousemove", At(at.x()), At(at.y()), "mousedown", "3"});
    XMouseTo(at + QPoint(120, 80));
    Xdotool({"mouseup", "3"});
    EXPECT_EQ(m_window->geometry(), QRect(200, 100, 360, 680));
}

// A double click on the title area shows the window full screen without its title area; at
// the top pixel row the title area comes back, below the title height it goes again; Escape
// leaves full screen and is still sent, also while the input view has the keys.
TEST_F(InputRoutingTest, ADoubleClickOnTheTitleGoesFullScreenAndEscapeLeavesIt) {
    Activate();
    auto* title = m_window->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    // A double click on the title, until the window is full screen: on a busy machine the two
    // clicks of one gesture can reach the display further apart than a double click, which the
    // window rightly takes as two clicks: such a gesture is made again, three times at most.
    auto doubleClickTitle = [&] {
        for (int gesture = 0; gesture < 3 && !m_window->isFullScreen(); ++gesture) {
            QPoint at = title->mapToGlobal(title->rect().center());
            Xdotool({"mousemove", At(at.x()), At(at.y()), "click", "--repeat", "2", "--delay", "50",
                     "1"});
            (void)QTest::qWaitFor([&] { return m_window->isFullScreen(); }, kWaitMs / 3);
        }
        return m_window->isFullScreen();
    };
    QToolBar* toolBar = m_window->Form().toolBar;
    ASSERT_TRUE(doubleClickTitle());
    EXPECT_EQ(m_window->TitleBar()->GetWindowState(), UIWindowManager::WindowState::FullScreen);
    EXPECT_FALSE(toolBar->isVisible());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return m_window->geometry() == QRect(0, 0, 1600, 1400); }, kWaitMs));

    XMouseTo(QPoint(800, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return toolBar->isVisible(); }, kWaitMs));
    XMouseTo(QPoint(800, 20));  // within the title height: stays
    EXPECT_TRUE(toolBar->isVisible());
    XMouseTo(QPoint(800, 300));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toolBar->isVisible(); }, kWaitMs));

    const std::string escape = At(Qt::Key_Escape);
    const std::vector<std::string> escapeSent{"SendKey 0 " + escape, "SendKey 1 " + escape};
    size_t from = m_service->Size();
    Xdotool({"key", "Escape"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_window->isFullScreen(); }, kWaitMs));
    EXPECT_EQ(m_window->TitleBar()->GetWindowState(), UIWindowManager::WindowState::Normal);
    EXPECT_TRUE(toolBar->isVisible());
    EXPECT_EQ(m_service->Lines({"SendKey 0", "SendKey 1"}, from), escapeSent);

    // Full screen again, with the input view open: the text box has the keys.
    ASSERT_TRUE(doubleClickTitle());
    m_window->SlotStartInputIme();
    QTextEdit* box = m_window->Form().textEdit;
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, kWaitMs));
    from = m_service->Size();
    Xdotool({"key", "Escape"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_window->isFullScreen(); }, kWaitMs));
    EXPECT_EQ(m_window->TitleBar()->GetWindowState(), UIWindowManager::WindowState::Normal);
    EXPECT_TRUE(toolBar->isVisible());
    EXPECT_EQ(m_service->Lines({"SendKey 0", "SendKey 1"}, from), escapeSent);
    EXPECT_TRUE(box->hasFocus());
    EXPECT_TRUE(box->toPlainText().isEmpty());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
