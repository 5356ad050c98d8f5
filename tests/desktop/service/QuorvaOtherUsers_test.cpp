// Other login accounts at the servers of a desktop user who is not root, with the real programs
// (QuorvaSystem::UseDesktopUser): a process of uid 1501, and one of uid 1000 outside the
// container, that send a made-up auth string to the desktop service, its sound servers and an
// open window's servers (a real window process on a private X display) are closed at accept,
// before any answer, with the record of a refused caller; the Android side's system process of
// uid 1000 (the stand-in container has no user namespace of its own: its uid 1000 is the host's)
// still calls the desktop service and the window's input-method service. And a process of root,
// which that service may not look at, that got the pid of an ended process whose key it presents
// is closed at the end of its handshake, not taken for that key's maker.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/protocol/QuorvaProtocol.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/NotesWindow.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/ReusedPid.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRecordMs = 5000;

TEST(QuorvaOtherUsers, OtherLoginAccountsAreClosedAtAcceptByTheDesktopUsersServers) {
    unsetenv("QT_QPA_PLATFORM");
    std::unique_ptr<XDisplay> display = XDisplay::Start();
    ASSERT_TRUE(display);
    QuorvaSystem system;
    system.UseDesktopUser();
    ASSERT_TRUE(system.StartHost());
    std::unique_ptr<ChildProcess> service = StartServiceWithNotesWindow(system);
    ASSERT_TRUE(service) << "the window did not open";

    const std::pair<const char*, std::string> links[] = {
        {QUORVA_SERVER, QuorvaSystem::ServiceSocket()},
        {"AudioPlayer", Sandbox::SocketPath("audioPlayer")},
        {"AudioRecorder", Sandbox::SocketPath("audioRecord")},
        {"ApplicationInstance", Sandbox::SocketPath("window0")},
        {"IMEService", Sandbox::SocketPath("imeCmd0")},
        {"IMETextService", Sandbox::SocketPath("imeText0")},
    };
    for (uid_t uid : {1501u, 1000u}) {
        for (const auto& link : links) {
            SCOPED_TRACE(std::string(link.first) + " by uid " + std::to_string(uid));
            size_t from = ServerLogLines().size();
            // The probe sends the opening handshake with an empty auth string and says "closed"
            // when the server closed the connection without answering it.
            const std::string id = std::to_string(uid);
            std::string out = Sandbox::RunOutput({"/usr/bin/setpriv", "--reuid=" + id,
                                                  "--regid=" + id, "--clear-groups", "--",
                                                  VESK_PEER_PROBE, "link=" + link.second});
            EXPECT_EQ(out, "link closed\n");
            EXPECT_TRUE(WaitForServerRecord(std::string("service ") + link.first +
                                                " refused a connection to caller class: other "
                                                "user uid: " +
                                                id + " pid: ",
                                            from, kRecordMs));
        }
    }

    // The Android side's system process of uid 1000 gets the clipboard, which only that side may,
    // and is the window's input method.
    std::map<uint32_t, int> answers =
        CallAsAndroid(QUORVA_SERVER, QuorvaSystem::ServiceSocket(),
                      {std::to_string(QUORVA_GET_CLIPBOARD)}, {"--as-uid=1000"});
    ASSERT_EQ(answers.count(QUORVA_GET_CLIPBOARD), 1u);
    EXPECT_EQ(answers[QUORVA_GET_CLIPBOARD], 0);
    constexpr uint32_t kReadyInput = 0;
    answers = CallAsAndroid("IMEService", Sandbox::SocketPath("imeCmd0"),
                            {std::to_string(kReadyInput)}, {"--as-uid=1000"});
    ASSERT_EQ(answers.count(kReadyInput), 1u);
    EXPECT_EQ(answers[kReadyInput], 0);

    // The key of an ended process of root (this program is the system's own, admitted by the key
    // service), presented by the one that took its pid.
    pid_t maker = 0;
    const std::string stolen = KeyOfEndedMaker(&maker);
    ASSERT_EQ(stolen.size(), AUTH_STRING_SIZE);
    size_t from = ServerLogLines().size();
    const std::string address = "Domain:" + QuorvaSystem::ServiceSocket();
    EXPECT_EQ(TakeThePidOf(maker, [&] { return PresentStolenKey(address, stolen); }),
              kClosedAfterIt)
        << "0: taken for the key's maker; 2: no handshake; 3: pid not reused";
    EXPECT_TRUE(
        WaitForServerRecord(std::string("service ") + QUORVA_SERVER +
                                " refused a connection of uid: 0 pid: " + std::to_string(maker),
                            from, kRecordMs));

    system.AskAndroidToStop(false);
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
