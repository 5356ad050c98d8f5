// The input client against the stand-in Android side: events arrive one by one in the order
// sent, the all-default touch-down included, and a dropped link drops every later event. The
// program runs as <dir>/Vesk beside a key-service host (support/HostPeerMain.cpp).
#include "android/IInputService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/InputLines.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_android = AndroidSide::Start({"input"});
        ASSERT_TRUE(m_android);
        m_proxy = std::make_unique<IInputService>("ApplicationInstance-InputDevice");
        ASSERT_EQ(m_proxy->Connect(), 0);
    }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<IInputService> m_proxy;
};

// A touch-down at (0,0) on display 0 is a call with every field at its default: method 0,
// call id 0, an empty request, no pool flag. It must arrive as itself, and the link must stay
// in step behind it.
TEST_F(InputTest, AllDefaultTouchDownArrives) {
    m_proxy->SendTouchEvent(0, 0, 0, 0, 0);
    m_proxy->SendKeyEvent(0, 1, 66, 0);
    EXPECT_EQ(m_android->WaitForJournal(2),
              (std::vector<std::string>{"input 0 async nopool displayIndex=0 action=0 "
                                        "absX=0 absY=0 scrollValue=0",
                                        KeyLine(0, 1, 66, 0)}));
}

TEST_F(InputTest, ThousandEventsArriveInTheOrderSent) {
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        if (i % 10 == 0) {
            m_proxy->SendTouchEvent(0, 0, 0, 0, 0);
            sent.push_back(TouchLine(0, 0, 0, 0));
        } else if (i % 3 == 0) {
            int meta = i % 2 == 0 ? 0x1000 : 0x100000;
            m_proxy->SendKeyEvent(2, i % 2, 29 + i % 26, meta);
            sent.push_back(KeyLine(2, i % 2, 29 + i % 26, meta));
        } else {
            int y = i == 501 ? -1 : 1000 - i;  // never sent by a window, carried all the same
            m_proxy->SendTouchEvent(2, 2, i, y, 0);
            sent.push_back(TouchLine(2, 2, i, y));
        }
    }
    EXPECT_EQ(m_android->WaitForJournal(sent.size(), 30000), sent);
}

TEST_F(InputTest, DroppedLinkDropsEveryLaterEventAndStaysDown) {
    m_android->SetRules({"input 1 drop"});
    m_proxy->SendKeyEvent(0, 0, 29, 0);
    ASSERT_TRUE(WaitUntil([&] { return !m_proxy->IsConnected(); }, 5000));
    m_android->SetRules({});

    ResetBacklog();
    m_proxy->SendTouchEvent(0, 0, 10, 10, 0);
    EXPECT_TRUE(BacklogHas("send touch event async call error, ret -1"));
    ResetBacklog();
    m_proxy->SendKeyEvent(0, 1, 29, 0);
    EXPECT_TRUE(BacklogHas("send key event async call error, ret -1"));

    // The Android side is there for a new client; the old one does not come back.
    IInputService fresh("ApplicationInstance-InputDevice");
    ASSERT_EQ(fresh.Connect(), 0);
    fresh.SendTouchEvent(0, 1, 10, 10, 0);
    m_proxy->SendTouchEvent(0, 2, 10, 10, 0);
    fresh.SendTouchEvent(0, 1, 20, 20, 0);
    EXPECT_EQ(m_android->WaitForJournal(3),
              (std::vector<std::string>{KeyLine(0, 0, 29, 0), TouchLine(0, 1, 10, 10),
                                        TouchLine(0, 1, 20, 20)}));
    EXPECT_FALSE(m_proxy->IsConnected());
}

// A window's input device connects once Android announced the display, maybe before the
// input service listens: Connect keeps trying until it does.
TEST(InputConnect, WaitsUntilTheAndroidSideServes) {
    // Shared with the connecting thread, which keeps it should it never end.
    auto proxy = std::make_shared<IInputService>("ApplicationInstance-InputDevice");
    int connected = -1;
    std::unique_ptr<AndroidSide> android = AndroidSide::StartWhileConnecting(
        "input", [proxy] { return proxy->Connect(); }, &connected);
    ASSERT_TRUE(android);
    EXPECT_EQ(connected, 0);
    proxy->SendKeyEvent(0, 0, 29, 0);
    EXPECT_EQ(android->WaitForJournal(1), std::vector<std::string>{KeyLine(0, 0, 29, 0)});
}

}  // namespace
}  // namespace test
}  // namespace Vesk
