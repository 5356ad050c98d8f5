// The test's side of the desktop service's test server
// (tests/desktop/support/QuorvaTestServer.cpp): Prepare readies its directory for this test
// process, Start runs it as the desktop service would run, Await takes over one that a launcher
// started; SetRules makes it misbehave or answer otherwise, Journal reads the calls it received
// (the lines of StandInFiles.h, link "quorva").
//
// Threads: use it from the test's main thread.
// Ownership: the object owns the server process: its destructor stops it. Prepare makes this
// process the reaper of orphaned descendants, so that a server whose launcher has exited is
// reaped here.
// Waits: Start waits at most 10 s for the server to serve, Await as long as it is told, Stop
// gives the server 5 s after SIGTERM before SIGKILL.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_QUORVASIDE_H
#define VESK_TESTS_DESKTOP_SUPPORT_QUORVASIDE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "desktop/windows/IApplicationInstance.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/FakeKeyService.h"

namespace Vesk {
namespace test {

// The server's directory inside the sandbox, and its files besides those of StandInFiles.h.
constexpr const char QUORVA_SIDE_DIR[] = "/var/lib/vesk-sandbox/quorva";
constexpr const char QUORVA_SIDE_OWNER[] = "owner";  // the test's pid: the server ends with it
constexpr const char QUORVA_SIDE_LOCK[] = "lock";    // held by the instance that serves
constexpr const char QUORVA_SIDE_PID[] = "pid";      // the serving instance's pid
// The server's relay of window-manager calls (QuorvaTestServer.cpp), and its method that
// connects it to a window link (a StringValue with the link name; an Int32Value answers 0).
constexpr const char QUORVA_SIDE_RELAY_LINK[] = "quorvaRelay";
constexpr uint32_t QUORVA_SIDE_RELAY_ATTACH = 1000;

class QuorvaSide {
public:
    // The test server program; run with "launcher" first it is the launcher role.
    static std::string Program();
    // Ends every test server of this sandbox, empties the directory (journal, rules, ready)
    // and names this process its owner; false when it cannot. Call before starting a server or
    // a launcher that starts one.
    static bool Prepare(const std::vector<std::string>& rules = {});
    // Starts a server itself; null (with a message on stderr) when it does not serve.
    static std::unique_ptr<QuorvaSide> Start();
    // The server a launcher started, once it serves; null after timeoutMs.
    static std::unique_ptr<QuorvaSide> Await(int timeoutMs);

    QuorvaSide(const QuorvaSide&) = delete;
    QuorvaSide& operator=(const QuorvaSide&) = delete;
    ~QuorvaSide();

    // A window-manager proxy ("Quorva-WindowManager") whose calls this server makes to the
    // window on windowLink, as the window's own desktop service; its end ends that connection.
    // Null when it cannot connect.
    std::unique_ptr<IApplicationInstance> WindowManager(const std::string& windowLink);

    bool SetRules(const std::vector<std::string>& rules);
    std::vector<std::string> Journal() const;
    std::vector<std::string> WaitForJournal(size_t count, int timeoutMs = 10000) const;
    pid_t Pid() const { return m_pid; }
    bool Running();
    // Stops the server; true when it ended.
    bool Stop();

private:
    QuorvaSide(pid_t pid, std::unique_ptr<ChildProcess> child)
        : m_pid(pid), m_child(std::move(child)) {}

    pid_t m_pid;
    std::unique_ptr<ChildProcess> m_child;  // when Start made it
    bool m_stopped = false;
};

// Base of a suite whose tests talk to the test server: inside the sandbox, with the key
// service standing in in the test's process for the whole suite, and the server's directory
// prepared (QuorvaSide::Prepare) before each test.
class QuorvaSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

private:
    static FakeKeyService* s_keys;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_QUORVASIDE_H
