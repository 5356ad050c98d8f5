// The readiness wait's bound, waited out for real against the real service and the stand-in
// Android side (its catalogue held back) on a private X display: a launch and a listing asked
// while Android is not ready are told, at the bound (by the clock, on a busy machine too), that
// they were not carried out; a ready
// Android side with an empty catalogue lists nothing and succeeds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/service/QuorvaService.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadyBoundSeconds =
    static_cast<double>(QuorvaService::kReadyPolls) * QuorvaService::kReadyPollUs / 1e6;
// What a loaded machine adds to the wait, counted by the service's clock from its record of the
// launch that waits to its record of the launch not carried out: one pause and a look.
constexpr double kWaitMarginSeconds = 1.5;
// What a loaded machine adds to a launcher's run around its call (the program's start, its
// connect and handshake) and to a record's way to the log.
constexpr double kLoadMarginSeconds = 10;
// How long past the bound the test waits for the record, to measure a wait that ran over.
constexpr double kOverrunSeconds = 30;
// The starting message's way to the screen (through the service's GUI thread and the X server:
// up to 5 s seen on a loaded machine).
constexpr double kToastSeconds = 10;
constexpr int kRecordMs = 10000;
const char kNotes[] = "org.vesk.notes";
const char kNotesLine[] = "org.vesk.notes org.vesk.notes.MainActivity Notes\n";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class QuorvaReadyBoundTest : public ServiceDisplayTest {};

// The catalogue never comes: the launch shows "启动中" at once; at the readiness bound the
// message box with the application's title replaces it and a record says the launch is not
// carried out, and the listing asked beside it fails.
TEST_F(QuorvaReadyBoundTest, ALaunchAndAListingAreToldAtTheReadinessBound) {
    std::unique_ptr<ChildProcess> service =
        System().StartServiceWith({{"catalogue", kNotesLine}, {"hold", ""}});
    ASSERT_TRUE(service);
    // Boot completion taken: the service is up, Android not ready.
    ASSERT_TRUE(WaitUntil([] { return System().BootCompletionTaken(); }, QuorvaSystem::kBootMs));
    size_t from = ServerLogLines().size();
    Clock::time_point asked = Clock::now();
    DetachedCall<ProgramRun> list([] { return System().RunVesk({"launcher", "listpackages"}); });
    EXPECT_EQ(System().RunVesk({"launcher", "launcherapp", "-n", kNotes, "-t", "Notes"}).code, 0);
    EXPECT_TRUE(WaitUntil([] { return s_screen->Display().HasTitle("启动中"); },
                          static_cast<int>(kToastSeconds * 1000)));

    const std::string record =
        std::string("launch app: not carried out, android not ready in time, package:") + kNotes;
    ASSERT_TRUE(WaitForServerRecord(
        record, from, static_cast<int>((kReadyBoundSeconds + kOverrunSeconds) * 1000)));
    double told = SecondsSince(asked);
    std::printf("the launch was told not carried out %.1f s after it was asked\n", told);
    EXPECT_GE(told, kReadyBoundSeconds - 0.5);
    EXPECT_LE(told, kReadyBoundSeconds + kLoadMarginSeconds);
    double waited = RecordTime(record, from) - RecordTime("launch app: android unready", from);
    std::printf("the service's own wait: %.2f s\n", waited);
    EXPECT_GE(waited, kReadyBoundSeconds - 0.5);  // record stamps are of the wall clock
    EXPECT_LE(waited, kReadyBoundSeconds + kWaitMarginSeconds);
    EXPECT_TRUE(WaitUntil([] { return s_screen->Display().HasTitle("Notes"); }, kRecordMs));
    EXPECT_TRUE(WaitUntil([] { return !s_screen->Display().HasTitle("启动中"); }, kRecordMs));

    ASSERT_TRUE(list.WaitFor(kRecordMs));
    ProgramRun listed = list.Get();
    std::printf("the listing ended after %.1f s\n", listed.seconds);
    EXPECT_EQ(listed.out, "List packages failed\n");
    EXPECT_EQ(listed.code, 255);
    EXPECT_GE(listed.seconds, kReadyBoundSeconds - 0.5);
    EXPECT_LE(listed.seconds, kReadyBoundSeconds + kLoadMarginSeconds);

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// An empty catalogue is a catalogue: the listing prints nothing and succeeds.
TEST_F(QuorvaReadyBoundTest, AnEmptyCatalogueListsNothing) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService({{"catalogue", ""}});
    ASSERT_TRUE(service);
    ProgramRun listed = System().RunVesk({"launcher", "listpackages"});
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.code, 0);
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
