// Who may call the service host's two services, looked at from outside: the built Vesk_init with
// the peer probe as the main program beside it (<dir>/Vesk, which the key service admits), each
// method and one beyond called by the desktop user, by another user, and by a system process and
// an application of the Android side. Each cell is judged by the call's status and by what the
// service recorded and wrote. Run as root, and again as a desktop user who is not root
// (ServerUser.h): the cells are the same, only the desktop user's uid in the records differs, for
// the desktop user is the servers' own user. The other login accounts (uid 1501 and 1000, plain
// host processes) are closed at accept by each service, before any handshake, one record each.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "ilogservice/h/LogService.pb.h"
#include "link/client/IAuthIdentityService.h"
#include "link/wire/LinkCommon.h"
#include "log/ILogService.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ServerUser.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// The log folder is in the home of the service host's user.
const std::string kLogDir =
    std::string(ServersAsDesktopUser() ? Sandbox::kDesktopHome : Sandbox::kHome) + "/log";
const std::string kServerLog = kLogDir + "/VeskServer.log";
const std::string kAospLog = kLogDir + "/AospLog.log";
constexpr int kRecordMs = 10000;

// The classes of caller, in the order the cells are called.
enum Caller { DESKTOP_USER, OTHER_USER, ANDROID_SYSTEM, ANDROID_APP, CALLERS };
struct CallerInfo {
    const char* name;  // as the refusal records name it
    const char* uid;
};
const CallerInfo kCallers[CALLERS] = {
    {"desktop user", nullptr},  // the service host's own user: ServerUid()
    {"other user", "65534"},
    {"android system", "0"},
    {"android app", "10061"},
};

// What a cell gives: status 0; status -1 and a refusal record; or no connection at all.
enum Answer { ANSWERED, REFUSED, NOT_LET_IN };

// One method of a service and what each class of caller gets.
struct Row {
    uint32_t id;
    const char* name;  // as the refusal records name it ("unknown": no row)
    Answer answers[CALLERS];
};

std::string UidOf(Caller caller) {
    return caller == DESKTOP_USER ? std::to_string(ServerUid()) : kCallers[caller].uid;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string Serialized(const google::protobuf::MessageLite& message) {
    return message.SerializeAsString();
}

class ServiceHostCallersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        Sandbox::ResetScript();
        ASSERT_TRUE(PrepareServerUser());
        s_dir = Sandbox::InstallBesideHost(VESK_INIT_PROGRAM, VESK_PEER_PROBE);
        ASSERT_FALSE(s_dir.empty());
        s_host = ChildProcess::Start(AsServerUser({s_dir + "/Vesk_init"}, true)).release();
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(Sandbox::WaitForHostLinks({AUTH_IDENTITY_LINK, LOG_LINK}, 15000));
        ASSERT_TRUE(RunsAs(s_host->Pid(), ServerUid()));
        // Where the Android side reaches the host's sockets.
        s_androidProbe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
        ASSERT_FALSE(s_androidProbe.empty());
    }
    static void TearDownTestSuite() {
        delete s_host;
        s_host = nullptr;
    }

    // The probe's calls of server at the link's socket, made by one class of caller.
    static ProbeAnswer CallAs(Caller caller, const std::string& server, const std::string& link,
                              const std::vector<std::string>& options,
                              const std::vector<std::string>& calls) {
        const std::string socket = Sandbox::SocketPath(link);
        if (caller == ANDROID_SYSTEM || caller == ANDROID_APP) {
            return CallAsAndroid(s_androidProbe, caller == ANDROID_APP ? 10061 : 0, server, socket,
                                 options, calls);
        }
        std::vector<std::string> argv = {s_dir + "/Vesk", "--calls", server, socket};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), calls.begin(), calls.end());
        if (caller == OTHER_USER) {
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
            return RunCalls(argv);
        }
        return RunCalls(AsServerUser(argv));
    }

    // The record of a refused call.
    static std::string Refusal(const std::string& server, const Row& row, Caller caller) {
        return "service " + server + " refused method " + row.name +
               " id=" + std::to_string(row.id) + " to caller class: " + kCallers[caller].name +
               " uid: " + UidOf(caller) + " pid: ";
    }

    // The record of a peer of that class closed at accept.
    static std::string ClosedAtAccept(const std::string& server, Caller caller) {
        return "service " + server +
               " refused a connection to caller class: " + kCallers[caller].name +
               " uid: " + UidOf(caller) + " pid: ";
    }

    // The record of another login account closed at accept.
    static std::string LoginClosedAtAccept(const std::string& server, uid_t uid) {
        return "service " + server +
               " refused a connection to caller class: other user uid: " + std::to_string(uid) +
               " pid: ";
    }

    // Each other login account connects to the link's socket and says nothing: closed at accept,
    // before its handshake could be read.
    void ProbeOtherLogins(const std::string& link) {
        for (uid_t uid : kOtherLogins) {
            const int ms = SilentPeerClosedMs(s_dir + "/Vesk", uid, Sandbox::SocketPath(link));
            EXPECT_GE(ms, 0) << "uid " << uid;
            EXPECT_LT(ms, SERVER_HANDSHAKE_SECONDS * 1000) << "uid " << uid;
        }
    }

    // After ProbeOtherLogins and a flush: one record for each, of a connection refused.
    void CheckOtherLoginRecords(const std::string& server) {
        for (uid_t uid : kOtherLogins) {
            const std::string record = LoginClosedAtAccept(server, uid);
            EXPECT_TRUE(WaitUntil([&] { return Contains(Sandbox::ReadFile(kServerLog), record); },
                                  kRecordMs))
                << record;
            EXPECT_EQ(Occurrences(Sandbox::ReadFile(kServerLog), record), 1) << record;
        }
    }

    // Calls every row as every class (params gives a call's parameters) and checks the
    // statuses; the refusal records are checked once all calls are made (CheckRecords).
    void CallTable(const std::string& server, const std::string& link,
                   const std::vector<std::string>& options, const std::vector<Row>& rows,
                   const std::function<std::string(const Row&, Caller)>& params) {
        for (int c = 0; c < CALLERS; ++c) {
            Caller caller = static_cast<Caller>(c);
            std::vector<std::string> calls;
            for (const Row& row : rows) {
                calls.push_back(ProbeCall(row.id, params(row, caller)));
            }
            ProbeAnswer answer = CallAs(caller, server, link, options, calls);
            for (const Row& row : rows) {
                SCOPED_TRACE(server + " " + row.name + " id=" + std::to_string(row.id) + " by " +
                             kCallers[caller].name + ": " + answer.out);
                Answer expected = row.answers[caller];
                EXPECT_EQ(answer.connected, expected != NOT_LET_IN);
                if (expected == NOT_LET_IN) {
                    EXPECT_EQ(answer.status.count(row.id), 0u);
                    continue;
                }
                ASSERT_EQ(answer.status.count(row.id), 1u);
                EXPECT_EQ(answer.status[row.id], expected == ANSWERED ? 0 : -1);
            }
        }
    }

    // Every refusal a row calls for is in the server log, and no other.
    void CheckRecords(const std::string& server, const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            for (int c = 0; c < CALLERS; ++c) {
                Caller caller = static_cast<Caller>(c);
                const std::string record = Refusal(server, row, caller);
                if (row.answers[caller] == REFUSED) {
                    EXPECT_TRUE(WaitUntil(
                        [&] { return Contains(Sandbox::ReadFile(kServerLog), record); }, kRecordMs))
                        << record;
                } else {
                    EXPECT_FALSE(Contains(Sandbox::ReadFile(kServerLog), record)) << record;
                }
            }
        }
    }

    // The host's records about refused calls are the link's own: they go out with the host's
    // next record of its own, which a new key makes.
    void FlushHostRecords() {
        Vesk::protobuf::auth::CreateSKParameter key;
        key.set_parameter("flush");
        ProbeAnswer answer = CallAs(DESKTOP_USER, AUTH_IDENTITY_SERVER, AUTH_IDENTITY_LINK,
                                    {"--whitelist"}, {ProbeCall(0, Serialized(key))});
        EXPECT_EQ(answer.status[0], 0) << answer.out;
    }

    static std::string s_dir;
    static std::string s_androidProbe;
    static ChildProcess* s_host;
};

std::string ServiceHostCallersTest::s_dir;
std::string ServiceHostCallersTest::s_androidProbe;
ChildProcess* ServiceHostCallersTest::s_host = nullptr;

// The key service: every end of an authenticated link of the system registers and fetches keys
// here, the desktop user's programs and the Android side's system processes, and only the desktop
// user's servers ask it to judge a process; another user and
// the Android side's applications have no row and are closed at accept.
TEST_F(ServiceHostCallersTest, KeyServiceTable) {
    const std::vector<Row> rows = {
        {AUTH_METHOD_CREATE_SK, "CreateSK", {ANSWERED, NOT_LET_IN, ANSWERED, NOT_LET_IN}},
        {AUTH_METHOD_GET_SK, "GetSK", {ANSWERED, NOT_LET_IN, ANSWERED, NOT_LET_IN}},
        {AUTH_METHOD_JUDGE_PROCESS, "JudgeProcess", {ANSWERED, NOT_LET_IN, REFUSED, NOT_LET_IN}},
        {3, "unknown", {REFUSED, NOT_LET_IN, REFUSED, NOT_LET_IN}},
    };
    CallTable(AUTH_IDENTITY_SERVER, AUTH_IDENTITY_LINK, {"--whitelist"}, rows,
              [](const Row& row, Caller caller) {
                  Vesk::protobuf::auth::CreateSKParameter key;  // the same field as GetSK's
                  key.set_parameter(std::string("ak of ") + kCallers[caller].name);
                  return row.id == AUTH_METHOD_CREATE_SK || row.id == AUTH_METHOD_GET_SK
                             ? Serialized(key)
                             : std::string();
              });
    ProbeOtherLogins(AUTH_IDENTITY_LINK);
    FlushHostRecords();
    CheckRecords(AUTH_IDENTITY_SERVER, rows);
    CheckOtherLoginRecords(AUTH_IDENTITY_SERVER);
    for (Caller caller : {OTHER_USER, ANDROID_APP}) {
        const std::string record = ClosedAtAccept(AUTH_IDENTITY_SERVER, caller);
        EXPECT_TRUE(
            WaitUntil([&] { return Contains(Sandbox::ReadFile(kServerLog), record); }, kRecordMs))
            << record;
    }
}

// The log service: records of the desktop user's programs and of the Android side's system
// processes; an application is closed at accept and its records are written nowhere.
TEST_F(ServiceHostCallersTest, LogServiceTable) {
    const std::vector<Row> rows = {
        {LOG_METHOD_WRITE_LOG, "WriteLog", {ANSWERED, NOT_LET_IN, ANSWERED, NOT_LET_IN}},
        {LOG_METHOD_WRITE_AOSP_LOG, "WriteAospLog", {ANSWERED, NOT_LET_IN, ANSWERED, NOT_LET_IN}},
        {2, "unknown", {REFUSED, NOT_LET_IN, REFUSED, NOT_LET_IN}},
    };
    auto text = [](const Row& row, Caller caller) {
        return std::string("caller table: ") + row.name + " " + std::to_string(row.id) + " by " +
               kCallers[caller].name + ";";
    };
    CallTable(LOG_SERVER_NAME, LOG_LINK, {}, rows, [&](const Row& row, Caller caller) {
        Vesk::protobuf::log::LogInfo info;
        info.set_data(text(row, caller));
        return Serialized(info);
    });
    ProbeOtherLogins(LOG_LINK);
    FlushHostRecords();
    CheckRecords(LOG_SERVER_NAME, rows);
    CheckOtherLoginRecords(LOG_SERVER_NAME);
    const std::string closed = ClosedAtAccept(LOG_SERVER_NAME, ANDROID_APP);
    EXPECT_TRUE(
        WaitUntil([&] { return Contains(Sandbox::ReadFile(kServerLog), closed); }, kRecordMs))
        << closed;
    // The records that were taken are in their files, the others nowhere.
    const std::string logs = Sandbox::ReadFile(kServerLog) + Sandbox::ReadFile(kAospLog);
    for (const Row& row : rows) {
        for (int c = 0; c < CALLERS; ++c) {
            Caller caller = static_cast<Caller>(c);
            const std::string file = row.id == LOG_METHOD_WRITE_AOSP_LOG ? kAospLog : kServerLog;
            if (row.answers[caller] == ANSWERED) {
                EXPECT_TRUE(
                    WaitUntil([&] { return Contains(Sandbox::ReadFile(file), text(row, caller)); },
                              kRecordMs))
                    << text(row, caller);
            } else {
                EXPECT_FALSE(Contains(logs, text(row, caller))) << text(row, caller);
            }
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
