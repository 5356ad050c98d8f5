// Window state changes that the Android side does not answer, with the real programs in the
// sandbox: the desktop service, the launcher, window processes the service started (held windows
// that report their states as a window does, QuorvaSystem.h) and the stand-in Android side, told
// to answer ChangeWindowState 90 s late. Meanwhile the service lists the packages and opens a
// window at once, the Android side gets each window's changes in order with the last one winning,
// and a stop ends the service within seconds whatever changes wait. An application's close
// reaches the Android side only once the Android side has answered its window's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/apps/ApplicationManager.h"
#include "desktop/protocol/IQuorvaService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "tests/desktop/support/HeldWindows.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// An Android side that answers this late has, for the service, stopped answering.
constexpr int kLateMs = 90000;
constexpr int kWindowMs = 30000;
constexpr int kCallsMs = 10000;
// What a launcher command or a window's registration that waits for nothing takes, and the
// margin of a loaded machine.
constexpr double kAnswerSeconds = 1;
constexpr double kLoadMarginSeconds = 3;
// How long the service may take from the stop to its end, with the margin of a loaded machine.
constexpr int kStopEndMs = 10000;
// One change after another waits its bound on the Android side.
constexpr int kBoundMs = ApplicationManager::kWindowStateAnswerMs;

const std::string kNotes = "org.vesk.notes";
const std::string kGame = "org.vesk.game";
const std::string kMaps = "org.vesk.maps";
const std::string kCatalogue = kNotes + " " + kNotes + ".Main Notes\n" + kGame + " " + kGame +
                               ".Main Game\n" + kMaps + " " + kMaps + ".Main Maps\n";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lines a held window reads: each state reported for its window, in order.
std::string StateReports(const std::string& winID, const std::vector<int>& states) {
    std::string lines;
    for (int state : states) {
        lines += std::to_string(QUORVA_CHANGE_WINDOW_STATE) + " " + winID + " " +
                 std::to_string(state) + "\n";
    }
    return lines;
}

// The stand-in's journal line of a ChangeWindowState it received.
std::string Received(int state, const std::string& package) {
    return "applicationManager 8 sync pool windowState=" + std::to_string(state) +
           " packageName=\"" + package + "\"";
}

// The ChangeWindowState calls the stand-in received, in order.
std::vector<std::string> ReceivedStates() {
    std::vector<std::string> journal = System().AndroidJournal();
    std::vector<std::string> states;
    std::copy_if(
        journal.begin(), journal.end(), std::back_inserter(states),
        [](const std::string& line) { return line.rfind("applicationManager 8 ", 0) == 0; });
    return states;
}

// Two windows report full screen on and off while the Android side answers none of it; the
// launcher lists the packages and a third window opens meanwhile, each in its usual time; the
// Android side receives, one change at a time, each window's first change and then its last
// (those in between, not sent yet, gave way to newer ones). Then the third window toggles six
// times and the service is stopped, by each road of the stop: it ends within seconds, and the
// changes still waiting are dropped with a record.
TEST(QuorvaWindowStates, ChangesTheAndroidSideDoesNotAnswerHoldNeitherTheServiceNorItsStop) {
    struct Road {
        const char* name;
        std::function<bool()> stop;
    };
    const Road roads[] = {
        {"StopService", [] { return System().AskAndroidToStop(false); }},
        {"file service dropped", [] { return System().AskAndroid("dropfileservice", ""); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        HeldWindows windows;
        std::unique_ptr<ChildProcess> service = StartForHeldWindows(
            &windows, {{"catalogue", kCatalogue},
                       {"rules", "applicationManager 8 delay " + std::to_string(kLateMs) + "\n"}});
        ASSERT_TRUE(service);
        ASSERT_TRUE(OpenHeldWindow(service->Pid(), &windows, kNotes, kWindowMs));
        ASSERT_TRUE(OpenHeldWindow(service->Pid(), &windows, kGame, kWindowMs));
        size_t from = ServerLogLines().size();

        Clock::time_point toggled = Clock::now();
        EXPECT_EQ(
            CallAsHeldWindow(windows, 0, StateReports(windows.winID[0], {4, 1, 4, 1}), kCallsMs)
                .size(),
            4u);
        EXPECT_EQ(CallAsHeldWindow(windows, 1, StateReports(windows.winID[1], {4, 1, 4}), kCallsMs)
                      .size(),
                  3u);
        ASSERT_TRUE(WaitUntil([] { return !ReceivedStates().empty(); }, kCallsMs));

        ProgramRun list = System().RunVesk({"launcher", "listpackages"});
        std::printf("%s: listed in %.2f s\n", road.name, list.seconds);
        EXPECT_EQ(list.code, 0);
        EXPECT_NE(list.out.find("package:" + kMaps + "\n"), std::string::npos) << list.out;
        EXPECT_LT(list.seconds, kAnswerSeconds + kLoadMarginSeconds);
        ASSERT_TRUE(OpenHeldWindow(service->Pid(), &windows, kMaps, kWindowMs));
        std::printf("%s: the third window's registration answered in %d ms\n", road.name,
                    windows.LastRegistrationMs());
        EXPECT_LT(windows.LastRegistrationMs(), (kAnswerSeconds + kLoadMarginSeconds) * 1000);

        // One change at a time, each given up at the bound, the windows' in the order they
        // came: the notes' first one (unless its next came before it was taken) and its last,
        // then the game's last; the one before the game's waited its bound.
        const std::string notesLast = Received(1, kNotes);
        const std::string gameLast = Received(4, kGame);
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::vector<std::string> states = ReceivedStates();
                return !states.empty() && states.back() == gameLast;
            },
            3 * kBoundMs + static_cast<int>(kLoadMarginSeconds * 1000)));
        double received = SecondsSince(toggled);
        std::vector<std::string> states = ReceivedStates();
        std::printf("%s: %zu changes reached the Android side, the last %.1f s after the first\n",
                    road.name, states.size(), received);
        ASSERT_GE(states.size(), 2u);
        EXPECT_LE(states.size(), 3u);
        EXPECT_GT(received, (states.size() - 1) * kBoundMs / 1000.0 - 0.5);
        EXPECT_EQ(states[states.size() - 2], notesLast);
        EXPECT_EQ(states.back(), gameLast);
        if (states.size() == 3) {
            EXPECT_EQ(states[0], Received(4, kNotes));
        }
        EXPECT_TRUE(ServerLogHas("change window state failed, ret=-98", from));

        // Six toggles queue behind the change the Android side holds; the stop drops them.
        from = ServerLogLines().size();
        EXPECT_EQ(CallAsHeldWindow(windows, 2, StateReports(windows.winID[2], {4, 1, 4, 1, 4, 1}),
                                   kCallsMs)
                      .size(),
                  6u);
        ASSERT_TRUE(WaitForServerRecord("Window " + kMaps + " state changed: 1", from, kCallsMs));
        Clock::time_point stop = Clock::now();
        ASSERT_TRUE(road.stop());
        int status = service->Wait(kStopEndMs);
        std::printf("%s: the service ended %.1f s after the stop\n", road.name, SecondsSince(stop));
        EXPECT_NE(status, -1) << "the service still runs " << kStopEndMs << " ms after the stop";
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        EXPECT_TRUE(WaitForServerRecord(
            "window state change not sent, package:" + kMaps + " state:1", from, kCallsMs));
        if (status == -1) {
            service->Stop();
        }
    }
}

// A window reports a state that the Android side takes two seconds to answer, and meanwhile the
// launcher closes the window's application: the Android side hears of the close only after it has
// answered, never while it still handles the window's state.
TEST(QuorvaWindowStates, AnApplicationsCloseReachesTheAndroidSideAfterItsWindowsState) {
    constexpr int kAnswerMs = 2000;
    HeldWindows windows;
    std::unique_ptr<ChildProcess> service = StartForHeldWindows(
        &windows, {{"catalogue", kCatalogue},
                   {"rules", "applicationManager 8 delay " + std::to_string(kAnswerMs) + "\n"}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(OpenHeldWindow(service->Pid(), &windows, kNotes, kWindowMs));
    size_t from = ServerLogLines().size();
    const std::string closed = "applicationManager 3 async pool packageName=\"" + kNotes + "\"";
    auto heard = [&closed] {
        std::vector<std::string> journal = System().AndroidJournal();
        return std::find(journal.begin(), journal.end(), closed) != journal.end();
    };
    IQuorvaService launcher("Command");
    ASSERT_EQ(launcher.Connect(5), 0);

    EXPECT_EQ(CallAsHeldWindow(windows, 0, StateReports(windows.winID[0], {4}), kCallsMs).size(),
              1u);
    ASSERT_TRUE(WaitUntil([] { return !ReceivedStates().empty(); }, kCallsMs));
    Clock::time_point received = Clock::now();
    launcher.CloseApplication(kNotes);
    ASSERT_TRUE(WaitUntil(heard, kAnswerMs + kCallsMs));
    double after = SecondsSince(received);
    std::printf("the close reached the Android side %.2f s after the window's state\n", after);
    EXPECT_GT(after, kAnswerMs / 1000.0 - 1);
    EXPECT_EQ(ReceivedStates(), std::vector<std::string>{Received(4, kNotes)});
    EXPECT_FALSE(ServerLogHas("change window state failed", from));

    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status = service->Wait(kStopEndMs);
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    if (status == -1) {
        service->Stop();
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
