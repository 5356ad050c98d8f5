// The X clipboard read on a connection of its own, against a private X server and a second X
// client that owns the clipboard: its text as the owner holds it, nothing without an owner, and
// an owner that has stopped costing the reader its deadline, or less when the reader is told to
// end.
#include "desktop/gui/XClipboard.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/sandbox/Sandbox.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using Read = XClipboard::Read;

// How long a loaded machine may take beyond a wait's end to return.
constexpr int kLateMs = 1500;
constexpr int kOwnerMs = 10000;

Read ReadWithin(
    int ms, std::string* text, const std::function<bool()>& ended = [] { return false; }) {
    return XClipboard::ReadText(Clock::now() + std::chrono::milliseconds(ms), ended, text);
}

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(XClipboard, TheOwnersTextNothingWithoutOneAndAStoppedOwnerBounded) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::unique_ptr<XDisplay> display = XDisplay::Start();
    ASSERT_TRUE(display);
    std::string text = "unset";
    EXPECT_EQ(ReadWithin(kOwnerMs, &text), Read::kNoOwner);
    EXPECT_EQ(text, "");

    const std::string held = "剪贴板 held ✓\nline two";
    std::unique_ptr<ChildProcess> owner =
        ChildProcess::Start({VESK_SECOND_QT_PROCESS, "hold-clipboard", held});
    ASSERT_TRUE(owner);
    EXPECT_TRUE(WaitUntil([&] { return ReadWithin(kOwnerMs, &text) == Read::kText; }, kOwnerMs));
    EXPECT_EQ(text, held);

    // Stopped, the owner answers nobody: the read ends at its deadline, or when told to end.
    ASSERT_EQ(kill(owner->Pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{owner->Pid()};
    constexpr int kBoundMs = 1000;
    auto start = Clock::now();
    EXPECT_EQ(ReadWithin(kBoundMs, &text), Read::kNoAnswer);
    EXPECT_GE(MsSince(start), kBoundMs);
    EXPECT_LT(MsSince(start), kBoundMs + kLateMs);
    EXPECT_EQ(text, "");

    std::atomic<bool> end{false};
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        end = true;
    });
    start = Clock::now();
    EXPECT_EQ(ReadWithin(60000, &text, [&] { return end.load(); }), Read::kNoAnswer);
    EXPECT_LT(MsSince(start), 200 + XClipboard::kPollMs + kLateMs);
    ender.join();

    // Continued, it answers again.
    kill(owner->Pid(), SIGCONT);
    EXPECT_EQ(ReadWithin(kOwnerMs, &text), Read::kText);
    EXPECT_EQ(text, held);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
