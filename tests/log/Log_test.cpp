#include "log/Log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/LogCapture.h"

namespace Vesk {
namespace {

using test::ResetBacklog;

std::string LastRecord() {
    auto records = Logger::Instance().Backlog();
    return records.empty() ? std::string() : records.back();
}

// The text after "<date> <time> <pid> ".
std::string AfterPid(const std::string& record) {
    std::string pid = " " + std::to_string(getpid()) + " ";
    size_t at = record.find(pid);
    return at == std::string::npos ? record : record.substr(at + pid.size());
}

TEST(LogLevelLetter, Table) {
    struct {
        int level;
        char letter;
    } cases[] = {{3, 'D'},         {4, 'I'},  {5, 'W'},
                 {6, 'E'},         {7, 'F'},  {2, '?'},
                 {8, '?'},         {-1, '?'}, {-2147483647 - 1, '?'},
                 {2147483647, '?'}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogLevelLetter(c.level), c.letter) << c.level;
    }
}

TEST(LogTimestamp, DateTimeAndThreeDigitMilliseconds) {
    std::string stamp = LogTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << stamp;
}

TEST(Log, RecordFormat) {
    ResetBacklog();
    Log(kInfo, "demo", "hello");
    std::string record = LastRecord();
    EXPECT_TRUE(
        std::regex_match(record, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" +
                                            std::to_string(getpid()) + R"( I Vesk_demo: hello)")))
        << record;
}

TEST(Log, TagsAndArguments) {
    const char* nullText = nullptr;
    std::string withNul("a\0b", 3);
    int x = 0;
    struct Case {
        std::function<void()> log;
        std::string expected;
    } cases[] = {
        {[] { Log(kWarning, nullptr, "t"); }, "W Vesk: t"},
        {[] { Log(kError, "", "t"); }, "E Vesk_: t"},
        {[] { Log(kFatal + 1, "x", "t"); }, "? Vesk_x: t"},
        {[] { Log(kInfo, "x", true, false, -5, 4294967295u, 18446744073709551615ul); },
         "I Vesk_x: 10-5429496729518446744073709551615"},
        {[&] { Log(kInfo, "x", withNul); }, std::string("I Vesk_x: a\0b", 13)},
        {[&] { Log(kInfo, "x", "first", nullText, "third"); }, "I Vesk_x: first"},
        {[] { Log(kInfo, "x", "line\nbreak"); }, "I Vesk_x: line\nbreak"},
        {[&] {
             std::ostringstream os;
             os << static_cast<void*>(&x);
             Log(kInfo, "x", static_cast<void*>(&x), " ", os.str());
         },
         ""},
    };
    for (const auto& c : cases) {
        ResetBacklog();
        c.log();
        std::string got = AfterPid(LastRecord());
        if (c.expected.empty()) {
            // A pointer prints in the stream's own form: both halves are equal.
            size_t colon = got.find(": ");
            std::string rest = got.substr(colon + 2);
            size_t space = rest.find(' ');
            EXPECT_EQ(rest.substr(0, space), rest.substr(space + 1));
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// errno is often an argument of the record that reports it. The first record of a process
// loads the time zone, which sets errno when the zone is unknown: the record still shows the
// caller's value, and the caller finds errno as it left it. Runs again in a fresh process with
// such a zone, where the first record is this test's.
TEST(Log, ErrnoArgumentIsTheCallersValue) {
    const char kChild[] = "VESK_LOG_ERRNO_CHILD";
    if (std::getenv(kChild) == nullptr) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(kChild, "1", 1);
            setenv("TZ", "Nowhere/Zone", 1);
            execl("/proc/self/exe", "Log_test", "--gtest_filter=Log.ErrnoArgumentIsTheCallersValue",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int err : {EACCES, 0}) {
        ResetBacklog();
        errno = err;
        Log(kInfo, "x", "err=", errno);
        int after = errno;
        EXPECT_EQ(after, err);
        EXPECT_EQ(AfterPid(LastRecord()), "I Vesk_x: err=" + std::to_string(err));
    }
}

TEST(Log, BelowThresholdLeavesBacklogAlone) {
    ResetBacklog();
    Log(kInfo, "x", "kept");
    Log(kDebug, "x", "dropped");
    Log(-7, "x", "dropped");
    auto records = Logger::Instance().Backlog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("kept"), std::string::npos);
}

// A thread's gate leaves out what it does not admit, and only while it is set; a record of the
// process's own state is written whatever the gate says, and the gate is set again after it.
TEST(Log, AGateLeavesOutPeerRecordsButNeverOwnState) {
    class Closed : public RecordGate {
    public:
        bool Admit(std::string*) override {
            ++asked;
            return false;
        }
        int asked = 0;
    } closed;
    ResetBacklog();
    {
        RecordGate::Scope scope(&closed);
        Log(kInfo, "x", "peer");
        LogOwnState(kInfo, "x", "own state");
        Log(kError, "x", "peer again");
        EXPECT_EQ(RecordGate::Current(), &closed);
    }
    Log(kInfo, "x", "after");
    EXPECT_EQ(RecordGate::Current(), nullptr);
    EXPECT_EQ(closed.asked, 2);
    auto records = Logger::Instance().Backlog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(AfterPid(records[0]), "I Vesk_x: own state");
    EXPECT_EQ(AfterPid(records[1]), "I Vesk_x: after");
}

TEST(Log, BacklogDiscardsAtFifty) {
    ResetBacklog();
    for (int i = 1; i <= 49; ++i) {
        Log(kInfo, "x", i);
    }
    auto records = Logger::Instance().Backlog();
    ASSERT_EQ(records.size(), 49u);
    EXPECT_EQ(AfterPid(records.front()), "I Vesk_x: 1");
    EXPECT_EQ(AfterPid(records.back()), "I Vesk_x: 49");
    Log(kInfo, "x", 50);
    EXPECT_TRUE(Logger::Instance().Backlog().empty());
    Log(kInfo, "x", 51);
    EXPECT_EQ(Logger::Instance().Backlog().size(), 1u);
}

TEST(Log, ManyThreadsNeverDuplicateOrOverflow) {
    ResetBacklog();
    std::vector<std::thread> threads;
    std::atomic<bool> overflow{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &overflow] {
            for (int i = 0; i < 500; ++i) {
                Log(kInfo, "mt", t, "-", i);
                if (Logger::Instance().Backlog().size() > 49) {
                    overflow = true;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(overflow);
    auto records = Logger::Instance().Backlog();
    std::set<std::string> unique(records.begin(), records.end());
    EXPECT_EQ(unique.size(), records.size());
}

// Built before main, so its destructor runs after the logger's, like any late exit handler.
struct LateLogger {
    bool armed = false;
    ~LateLogger() {
        if (armed) {
            for (int i = 0; i < 100; ++i) {
                Log(kError, "late", "after the logger ", i);
            }
        }
    }
} g_lateLogger;

TEST(Log, LoggingAfterTeardownIsSafe) {
    Log(kInfo, "early", "the logger exists from here on");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_lateLogger.armed = true;
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace Vesk
