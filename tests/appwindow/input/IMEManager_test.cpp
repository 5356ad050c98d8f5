// The input-method host services through the link, against the stand-in Android input method
// (tests/android/standin/ImeClient.cpp), run as the Android side: the bytes each fetch gets,
// the view's start and end reaching the window, nothing typed lost between fetches, what ends
// a waiting fetch, a fetch whose connection ended, methods without a handler, and servers that
// cannot start. The program runs as <dir>/Vesk beside a key-service host.
#include "appwindow/input/IMEManager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/ImeClientRun.h"
#include "tests/support/FakeUIProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kDisplay = 2;
// Time for the stand-in's fetch, sent right after "start" answered, to reach the service.
constexpr int kFetchArrivesMs = 300;
constexpr int kWaitMs = 10000;
// A server writes at most RefusalRecords::kPerSecond refusal records a second: a batch of
// refused calls waits this long after the one before, so that each refusal has its record.
constexpr auto kRefusalWindow = std::chrono::milliseconds(1100);

// The number of milliseconds a "reconnect" line gives for the text service's connect; -1 for
// another line or a failed connect.
long ReconnectTextMs(const std::string& line) {
    unsigned long commandMs = 0;
    long textMs = -1;
    return std::sscanf(line.c_str(), "reconnect %lu %ld", &commandMs, &textMs) == 2 ? textMs : -1;
}

class IMEManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        ASSERT_TRUE(m_client.Installed());
        m_manager = std::make_unique<IMEManager>([this] { m_ui.UIStartInputIme(); },
                                                 [this] { m_ui.UIStopInputIme(); });
        ASSERT_EQ(m_manager->Start(kDisplay), 0);
    }

    // Runs the stand-in input method with these steps; its output lines once it ended.
    ImeClientRun::Pending RunClient(const std::vector<std::string>& steps) {
        return m_client.Run(kDisplay, steps);
    }

    // Waits until the window was told count times in all to show or hide its text box (the
    // first time includes the client's start through vesk-android).
    bool WaitForUi(size_t count) {
        return m_ui.WaitForJournal(count, Sandbox::kAndroidStartMs + 10000).size() >= count;
    }

    // The lines of a client that dropped its connections (with a fetch waiting) and connected
    // again, the times of its "reconnect" line checked and left out; the view is closed first
    // when the client still waits (an item went elsewhere: its last fetch waits for nothing).
    std::vector<std::string> LinesAfterReconnect(ImeClientRun::Pending& client, size_t count) {
        if (client.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            m_manager->CloseInput();
        }
        std::vector<std::string> lines = client.get();
        EXPECT_EQ(lines.size(), count);
        if (lines.size() > 6) {
            EXPECT_GE(ReconnectTextMs(lines[6]), 0) << lines[6];
            lines[6] = "reconnect";
        }
        return lines;
    }
    // The first lines of such a client: the fetch of the connection it dropped failed.
    static std::vector<std::string> DroppedAndBack(const std::string& go,
                                                   const std::string& dropped,
                                                   const std::string& again) {
        return {"start 0",         "wait " + go + " ok",        "drop",
                "fetch failed -1", "signal " + dropped + " ok", "wait " + again + " ok",
                "reconnect"};
    }

    FakeUIProxy m_ui;
    std::unique_ptr<IMEManager> m_manager;
    ImeClientRun m_client{VESK_ANDROID_IME_CLIENT};
};

TEST_F(IMEManagerTest, FetchesGetTheItemsBytes) {
    auto client =
        RunClient({"ready", "start", "fetch", "fetch", "bgfetch", "finish", "join", "fetch"});
    ASSERT_TRUE(WaitForUi(1));
    EXPECT_EQ(m_manager->SendText("abc"), 0);
    EXPECT_EQ(m_manager->SendKey(QtKey::Backspace), 0);
    EXPECT_EQ(client.get(), (std::vector<std::string>{
                                "ready 0",
                                "start 0",
                                "fetch 1a03616263 contentType=0 value=0 text=\"abc\"",
                                "fetch 08021043 contentType=2 value=67 text=\"\"",
                                "finish 0",
                                // woken by the end of the view, or asked after it
                                "fetch 0801 contentType=1 value=0 text=\"\"",
                                "fetch 0801 contentType=1 value=0 text=\"\"",
                            }));
    EXPECT_EQ(m_ui.Journal(), (std::vector<std::string>{"UIStartInputIme", "UIStopInputIme"}));
    EXPECT_EQ(m_manager->TextService().State(), Ime::IME_READY);
}

// The window's text box is emptied after every commit: what is typed before the Android side
// fetched joins the waiting text, and keys wait behind it in order.
TEST_F(IMEManagerTest, TextCommittedTwiceBeforeOneFetchArrivesWhole) {
    std::string go = m_client.SignalPath();
    ASSERT_FALSE(go.empty());
    auto client = RunClient({"start", "wait", go, "fetch", "fetch", "fetch"});
    ASSERT_TRUE(WaitForUi(1));
    EXPECT_EQ(m_manager->SendText("ab"), 0);
    EXPECT_EQ(m_manager->SendText("\xe4\xbd\xa0"), 0);
    EXPECT_EQ(m_manager->SendKey(QtKey::Return), 0);
    EXPECT_EQ(m_manager->SendText("d"), 0);
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    EXPECT_EQ(client.get(),
              (std::vector<std::string>{
                  "start 0",
                  "wait " + go + " ok",
                  "fetch 1a056162e4bda0 contentType=0 value=0 text=\"ab\xe4\xbd\xa0\"",
                  "fetch 08021042 contentType=2 value=66 text=\"\"",
                  "fetch 1a0164 contentType=0 value=0 text=\"d\"",
              }));
}

// A window that closes ends a waiting fetch without telling itself to hide its text box; the
// manager going away ends one and does tell it.
TEST_F(IMEManagerTest, ClosingEndsAWaitingFetch) {
    auto client = RunClient({"start", "fetch"});
    ASSERT_TRUE(WaitForUi(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kFetchArrivesMs));
    m_manager->CloseInput();
    EXPECT_EQ(client.get(),
              (std::vector<std::string>{"start 0", "fetch 0801 contentType=1 value=0 text=\"\""}));
    EXPECT_EQ(m_ui.Journal(), std::vector<std::string>{"UIStartInputIme"});

    client = RunClient({"start", "fetch"});
    ASSERT_TRUE(WaitForUi(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(kFetchArrivesMs));
    m_manager.reset();
    EXPECT_EQ(client.get(),
              (std::vector<std::string>{"start 0", "fetch 0801 contentType=1 value=0 text=\"\""}));
    EXPECT_EQ(m_ui.Journal(),
              (std::vector<std::string>{"UIStartInputIme", "UIStartInputIme", "UIStopInputIme"}));
}

// The input method drops its connections with a fetch waiting, and connects again. While its
// fetch waits, a second connection is accepted and answered; the fetch of the connection that
// ended takes nothing: what is typed meanwhile goes to the new connection's fetch.
TEST_F(IMEManagerTest, AFetchWhoseConnectionEndedTakesNothing) {
    std::string go = m_client.SignalPath();
    std::string dropped = m_client.SignalPath();
    std::string again = m_client.SignalPath();
    ASSERT_FALSE(go.empty() || dropped.empty() || again.empty());
    auto holder = RunClient({"start", "bgfetch", "wait", go, "drop", "join", "signal", dropped,
                             "wait", again, "reconnect", "fetch", "finish"});
    ASSERT_TRUE(WaitForUi(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kFetchArrivesMs));
    auto second = RunClient({"ready", "call", "text", "0"});
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(Sandbox::kAndroidStartMs + kWaitMs)),
              std::future_status::ready);
    EXPECT_EQ(second.get(), (std::vector<std::string>{"ready 0", "call text 0 -1"}));

    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    ASSERT_TRUE(WaitForFile(dropped, kWaitMs));
    EXPECT_EQ(m_manager->SendText("abc"), 0);
    ASSERT_TRUE(Sandbox::WriteFile(again, ""));
    std::vector<std::string> expected = DroppedAndBack(go, dropped, again);
    expected.insert(expected.end(),
                    {"fetch 1a03616263 contentType=0 value=0 text=\"abc\"", "finish 0"});
    EXPECT_EQ(LinesAfterReconnect(holder, expected.size()), expected);
}

// The input method's connection ends while the reply of its fetch is on its way: the item goes
// back to the head for the next fetch, so the input method that connects again gets every key
// typed, before and after the end, in order. The fetch is held, once it has taken its item,
// until the input method has dropped its connections.
TEST_F(IMEManagerTest, AnItemWhoseReplyIsLostGoesToTheNextFetch) {
    std::string go = m_client.SignalPath();
    std::string dropped = m_client.SignalPath();
    std::string again = m_client.SignalPath();
    ASSERT_FALSE(go.empty() || dropped.empty() || again.empty());
    ResetBacklog();
    auto taken = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::once_flag>();
    m_manager->TextService().SetTakenHook([taken, first, dropped] {
        std::call_once(*first, [&] {
            taken->set_value();
            WaitForFile(dropped, kWaitMs);
        });
    });
    auto client = RunClient({"start", "bgfetch", "wait", go, "drop", "join", "signal", dropped,
                             "wait", again, "reconnect", "fetch", "fetch", "finish"});
    ASSERT_TRUE(WaitForUi(1));
    EXPECT_EQ(m_manager->SendText("abc"), 0);
    ASSERT_EQ(taken->get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
              std::future_status::ready);
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    ASSERT_TRUE(WaitForFile(dropped, kWaitMs));
    EXPECT_EQ(m_manager->SendKey(QtKey::Backspace), 0);
    ASSERT_TRUE(Sandbox::WriteFile(again, ""));
    std::vector<std::string> expected = DroppedAndBack(go, dropped, again);
    expected.insert(expected.end(),
                    {"fetch 1a03616263 contentType=0 value=0 text=\"abc\"",
                     "fetch 08021043 contentType=2 value=67 text=\"\"", "finish 0"});
    EXPECT_EQ(LinesAfterReconnect(client, expected.size()), expected);
    EXPECT_TRUE(BacklogHas("fetched item not sent, kept for the next fetch"));
}

// Who may call the input-method services: only the Android input method, one of the Android
// side's system processes, and of those only the first to call, for as long as the services
// live. The desktop user's programs and the Android side's applications are closed at accept,
// and no one calls a method a service does not have (2 on the command service, 0 and 3 on the
// text service).
TEST_F(IMEManagerTest, OnlyTheSystemInputMethodCalls) {
    constexpr uid_t kOtherSystemProcess = ImeClientRun::kInputMethodUid + 1;
    constexpr uid_t kApp = 10062;
    const std::vector<std::string> everything{
        "call", "cmd",  "0",   "call", "cmd",  "1",    "call", "cmd",  "3",    "call", "text",
        "2",    "call", "cmd", "2",    "call", "text", "0",    "call", "text", "3"};
    auto refusedAll = [](const std::string& status) {
        return std::vector<std::string>{"call cmd 0 " + status, "call cmd 1 " + status,
                                        "call cmd 3 " + status, "call text 2 " + status,
                                        "call cmd 2 " + status, "call text 0 " + status,
                                        "call text 3 " + status};
    };
    struct Method {
        const char* link;
        uint32_t id;
        const char* name;
    } methods[] = {
        {"imeCmd", 0, "ReadyInput"},      {"imeCmd", 1, "StartInputView"},
        {"imeCmd", 3, "FinishInputView"}, {"imeText", 2, "FetchHostContent"},
        {"imeCmd", 2, "unknown"},         {"imeText", 0, "unknown"},
        {"imeText", 3, "unknown"},
    };
    const char* const servers[] = {"IMEService", "IMETextService"};

    // The desktop user's program and an application: closed at accept by both services.
    ResetBacklog();
    for (const char* server : servers) {
        SCOPED_TRACE(server);
        const std::string link = std::string(server) == "IMEService" ? "imeCmd" : "imeText";
        IService client(server, "DesktopProgram");
        EXPECT_NE(
            client.EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(
                                             link + std::to_string(kDisplay)),
                                         5, AUTH_STRING),
            0);
        EXPECT_TRUE(BacklogHas(std::string("service ") + server +
                               " refused a connection to caller class: desktop user"));
    }
    EXPECT_TRUE(m_client.Run(kDisplay, everything, kApp).get().empty());
    EXPECT_TRUE(BacklogHas(
        "service IMEService refused a connection to caller class: android app uid: 10062"));
    EXPECT_FALSE(BacklogHas("refused method"));
    EXPECT_TRUE(m_ui.Journal().empty());
    EXPECT_EQ(m_manager->TextService().State(), Ime::IME_SERVING);

    // The first system process to call holds the services: another one's calls are refused, and
    // so are the methods a service does not have.
    std::string go = m_client.SignalPath();
    ASSERT_FALSE(go.empty());
    auto holder = RunClient({"ready", "start", "wait", go, "finish"});
    ASSERT_TRUE(WaitForUi(1));
    std::this_thread::sleep_for(kRefusalWindow);
    ResetBacklog();
    EXPECT_EQ(m_client.Run(kDisplay, everything, kOtherSystemProcess).get(), refusedAll("-1"));
    for (const Method& m : methods) {
        std::string record = std::string(m.name) == "unknown"
                                 ? "refused method unknown id=" + std::to_string(m.id) +
                                       " to caller class: android system uid: 1001"
                                 : "refused method " + std::to_string(m.id) + " of " + m.link +
                                       std::to_string(kDisplay) +
                                       " to uid: 1001, the input method is uid: 1000";
        EXPECT_TRUE(BacklogHas(record)) << record;
    }
    EXPECT_EQ(m_ui.Journal(), std::vector<std::string>{"UIStartInputIme"});
    EXPECT_EQ(m_manager->TextService().State(), Ime::IME_VIEW_SHOWN);

    // It holds them for the window's life: once every connection of it has ended, the other
    // process is still refused, and the holder's new connections are served.
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    EXPECT_EQ(holder.get(),
              (std::vector<std::string>{"ready 0", "start 0", "wait " + go + " ok", "finish 0"}));
    std::this_thread::sleep_for(kRefusalWindow);
    ResetBacklog();
    EXPECT_EQ(m_client.Run(kDisplay, {"start", "fetch"}, kOtherSystemProcess).get(),
              (std::vector<std::string>{"start -1", "fetch failed -1"}));
    EXPECT_TRUE(
        BacklogHas("refused method 1 of imeCmd2 to uid: 1001, the input method is uid: 1000"));
    EXPECT_FALSE(BacklogHas("the input method is uid: 1001"));
    EXPECT_EQ(RunClient({"start", "finish", "fetch"}).get(),
              (std::vector<std::string>{"start 0", "finish 0",
                                        "fetch 0801 contentType=1 value=0 text=\"\""}));
    EXPECT_EQ(m_ui.Journal(), (std::vector<std::string>{"UIStartInputIme", "UIStopInputIme",
                                                        "UIStartInputIme", "UIStopInputIme"}));
}

// An edit key outside the key table is refused here, before anything is committed.
TEST_F(IMEManagerTest, AnEditKeyOutsideTheTableIsNotCommitted) {
    ResetBacklog();
    EXPECT_EQ(m_manager->SendKey(QtKey::Meta), -1);
    EXPECT_TRUE(BacklogHas("Cannot find IME key map for 16777250"));
}

// A socket path that cannot be bound (a directory stands there) fails the service that needs
// it; without the command service the text service is not started at all.
TEST(IMEManagerStart, FailsWhenAServiceCannotServe) {
    ASSERT_TRUE(Sandbox::Inside());
    struct Case {
        int display;
        const char* blocked;
        const char* record;
    };
    const Case cases[] = {
        {7, "imeCmd7", "start IME command service fail"},
        {8, "imeText8", "start IME text service fail"},
    };
    for (const Case& c : cases) {
        std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(c.blocked);
        // A folder that is not empty: a name at the path that the server may not remove.
        std::string path = address.substr(address.find(':') + 1);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((path + "/inside").c_str(), 0700), 0);
        IMEManager manager(nullptr, nullptr);
        ResetBacklog();
        EXPECT_EQ(manager.Start(c.display), -1) << c.blocked;
        EXPECT_TRUE(BacklogHas(c.record)) << c.blocked;
        EXPECT_EQ(manager.TextService().State(), Ime::IME_CREATED);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
