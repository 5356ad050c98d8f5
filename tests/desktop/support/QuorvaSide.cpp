/*
 * Starts, adopts and stops the test server that plays the quorva side in the sandbox, coordinating
 * through files in QUORVA_SIDE_DIR: the server writes the ready marker and its pid file, and this
 * code writes the rules and the owner pid. Prepare must come first: it kills leftover instances of
 * this mount namespace and removes the journal, ready and pid files, so ReadyPid reads 0 until a
 * new instance serves. Start owns the child it spawns; Await adopts whatever instance becomes
 * ready without a child handle, so Running and Stop fall back to waitpid and kill on the bare pid.
 * QuorvaSuite serves a fake key service for each suite and calls Prepare before each test.
 */
#include "tests/desktop/support/QuorvaSide.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <google/protobuf/wrappers.pb.h>

#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/android/support/StandInDir.h"
#include "tests/support/CallBound.h"
#include "tests/support/Processes.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

constexpr int kStartMs = 10000;
constexpr int kStopMs = 5000;

std::string DirFile(const char* name) {
    return JoinPath(QUORVA_SIDE_DIR, name);
}

// The pid of the serving instance once it is ready; 0 before.
pid_t ReadyPid() {
    // The ready marker is checked before the pid file is read; atol turns an empty or non-numeric
    // pid file into 0, which also reads as not ready.
    if (access(DirFile(STANDIN_READY).c_str(), F_OK) != 0) {
        return 0;
    }
    return static_cast<pid_t>(std::atol(Sandbox::ReadFile(DirFile(QUORVA_SIDE_PID)).c_str()));
}

// Reaped (it was this process's child or orphan) or gone.
bool Ended(pid_t pid) {
    // WNOHANG returns the pid once reaped and 0 while a child still runs; ECHILD means the pid is
    // not a child of this process, so kill with signal 0 decides whether it still exists.
    pid_t reaped = waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid) {
        return true;
    }
    return reaped < 0 && errno == ECHILD && kill(pid, 0) != 0;
}

std::string LinkText(const std::string& path) {
    char target[4096] = {};
    // readlink does not terminate the text, so only n bytes are taken; a failed read, as for a
    // process already gone, gives an empty string.
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Ends every instance of the test server in this sandbox (this mount namespace; other
// sandboxes run their own) but this process: one that a launcher started while another
// served may still be on its way to the lock.
void EndInstances() {
    std::string program = VESK_QUORVA_TEST_SERVER;
    std::string ownNamespace = LinkText("/proc/self/ns/mnt");
    std::vector<pid_t> ended;
    for (const ProcessEntry& process : ListProcesses()) {
        pid_t pid = process.pid;
        std::string base = "/proc/" + std::to_string(pid);
        // Skips this process, other programs and other mount namespaces; a process that vanished
        // mid-scan yields an empty link and is skipped.
        if (pid == getpid() || LinkText(base + "/exe") != program ||
            LinkText(base + "/ns/mnt") != ownNamespace) {
            continue;
        }
        // All matches are killed before any wait, so they end together and each wait is bounded by
        // kStopMs.
        kill(pid, SIGKILL);
        ended.push_back(pid);
    }
    for (pid_t pid : ended) {
        WaitUntil([pid] { return Ended(pid); }, kStopMs);
    }
}

}  // namespace

std::string QuorvaSide::Program() {
    return VESK_QUORVA_TEST_SERVER;
}

bool QuorvaSide::Prepare(const std::vector<std::string>& rules) {
    // As subreaper, this process inherits orphaned instances that launchers started, so Ended can
    // reap them through waitpid.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    EndInstances();
    mkdir(QUORVA_SIDE_DIR, 0755);
    for (const char* name : {STANDIN_JOURNAL, STANDIN_READY, QUORVA_SIDE_PID}) {
        unlink(DirFile(name).c_str());
    }
    return WriteStandInRules(QUORVA_SIDE_DIR, rules) &&
           Sandbox::WriteFile(DirFile(QUORVA_SIDE_OWNER), std::to_string(getpid()) + "\n");
}

std::unique_ptr<QuorvaSide> QuorvaSide::Start() {
    std::unique_ptr<ChildProcess> child = ChildProcess::Start({Program(), "quorvaservice"});
    if (!child) {
        std::fprintf(stderr, "QuorvaSide: the test server did not start\n");
        return nullptr;
    }
    pid_t pid = child->Pid();
    // The wait also stops when the child exits; the second ReadyPid check then fails the start
    // when the child died or when the ready pid belongs to another instance.
    if (!WaitUntil([&] { return ReadyPid() == pid || !child->Running(); }, kStartMs) ||
        ReadyPid() != pid) {
        std::fprintf(stderr, "QuorvaSide: the test server did not serve\n");
        return nullptr;
    }
    return std::unique_ptr<QuorvaSide>(new QuorvaSide(pid, std::move(child)));
}

std::unique_ptr<QuorvaSide> QuorvaSide::Await(int timeoutMs) {
    // The adopted instance has no ChildProcess, so Running and Stop must track it by pid alone.
    if (!WaitUntil([] { return ReadyPid() > 0; }, timeoutMs)) {
        return nullptr;
    }
    return std::unique_ptr<QuorvaSide>(new QuorvaSide(ReadyPid(), nullptr));
}

QuorvaSide::~QuorvaSide() {
    Stop();
}

std::unique_ptr<IApplicationInstance> QuorvaSide::WindowManager(const std::string& windowLink) {
    auto relay = std::make_unique<IApplicationInstance>("Quorva-WindowManager");
    if (relay->Connect(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_SIDE_RELAY_LINK),
            IApplicationInstance::CONNECT_EVENT, 5) != 0) {
        return nullptr;
    }
    google::protobuf::StringValue link;
    link.set_value(windowLink);
    google::protobuf::Int32Value attached;
    // Attaching succeeds only when the call returns 0 and the relay answers 0.
    if (relay->SyncCall(QUORVA_SIDE_RELAY_ATTACH, link, &attached, false, test::CallBound()) != 0 ||
        attached.value() != 0) {
        return nullptr;
    }
    return relay;
}

bool QuorvaSide::SetRules(const std::vector<std::string>& rules) {
    return WriteStandInRules(QUORVA_SIDE_DIR, rules);
}

std::vector<std::string> QuorvaSide::Journal() const {
    return ReadStandInJournal(QUORVA_SIDE_DIR);
}

std::vector<std::string> QuorvaSide::WaitForJournal(size_t count, int timeoutMs) const {
    return WaitForStandInJournal(QUORVA_SIDE_DIR, count, timeoutMs);
}

bool QuorvaSide::Running() {
    if (m_child) {
        return m_child->Running();
    }
    // Once an adopted instance is seen ended, m_stopped keeps later calls from polling a pid that
    // may be reused.
    if (!m_stopped && Ended(m_pid)) {
        m_stopped = true;
    }
    return !m_stopped;
}

// An owned child is stopped through ChildProcess; an adopted one gets SIGTERM, then SIGKILL after
// kStopMs; true is returned in every case, even if the second wait runs out.
bool QuorvaSide::Stop() {
    if (m_child) {
        m_child->Stop(kStopMs);
        return true;
    }
    if (m_stopped) {
        return true;
    }
    kill(m_pid, SIGTERM);
    if (!WaitUntil([&] { return Ended(m_pid); }, kStopMs)) {
        kill(m_pid, SIGKILL);
        WaitUntil([&] { return Ended(m_pid); }, kStopMs);
    }
    m_stopped = true;
    return true;
}

FakeKeyService* QuorvaSuite::s_keys = nullptr;

void QuorvaSuite::SetUpTestSuite() {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    s_keys = new FakeKeyService;
    ASSERT_EQ(s_keys->Serve(), 0);
}

void QuorvaSuite::TearDownTestSuite() {
    delete s_keys;
    s_keys = nullptr;
}

// The key service from SetUpTestSuite must exist; each test then begins from a freshly prepared
// directory with no instance serving.
void QuorvaSuite::SetUp() {
    ASSERT_NE(s_keys, nullptr) << "no key service";
    ASSERT_TRUE(QuorvaSide::Prepare());
}

}  // namespace test
}  // namespace Vesk
