// What the audio tests of the desktop service share: one QCoreApplication for the test program
// (the audio objects belong to its main thread), the test's logger connected to its host's log
// service and waits for its records there (tests/support/ServerLog.h), and the process's
// resident memory (tests/support/Processes.h), and the wakeups and CPU time of its threads.
//
// Threads: the test's main thread.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_AUDIOTEST_H
#define VESK_TESTS_DESKTOP_SUPPORT_AUDIOTEST_H

#include <dirent.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "log/Log.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/Processes.h"
#include "tests/support/QtLoop.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {

// Builds the application once and connects the logger; false when the log link is down.
inline bool StartAudioTestProcess() {
    static int argc = 1;
    static char name[] = "audio-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
    return Logger::Instance().IsConnected() || Logger::Instance().Connect() == 0;
}

// Runs the Qt loop until a record at or after from contains text (the log service writes them a
// little later); false when timeoutMs ran out first.
inline bool WaitForRecord(const std::string& text, size_t from, int timeoutMs = 10000) {
    return RunLoopUntil([&] { return ServerLogHas(text, from); }, timeoutMs);
}

// The same for records that contain the texts in this order.
inline bool WaitForRecords(const std::vector<std::string>& texts, size_t from,
                           int timeoutMs = 5000) {
    return RunLoopUntil([&] { return RecordsInOrder(texts, from); }, timeoutMs);
}

// The process's threads (their ids) as they are now.
inline std::set<pid_t> ProcessThreads() {
    std::set<pid_t> threads;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                threads.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        closedir(dir);
    }
    return threads;
}

// Context switches (voluntary and not) and CPU time, in nanoseconds, of the process's live
// threads other than those of before, so far: what the threads a step started cost. Switches
// count wakeups whatever the machine's load; the CPU time of each wakeup grows with the load.
struct ThreadsUse {
    long long switches = 0;
    long long cpuNs = 0;
};
inline ThreadsUse ThreadsUseSince(const std::set<pid_t>& before) {
    ThreadsUse use;
    for (pid_t thread : ProcessThreads()) {
        if (before.count(thread) != 0) {
            continue;
        }
        std::string task = "/proc/self/task/" + std::to_string(thread);
        std::ifstream schedstat(task + "/schedstat");
        long long ns = 0;
        if (schedstat >> ns) {
            use.cpuNs += ns;
        }
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                use.switches += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
    }
    return use;
}

// Base of the audio tests: in the sandbox, the application built, the logger connected, and
// m_mark the first record of the test.
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        ASSERT_TRUE(StartAudioTestProcess());
        m_mark = ServerLogLines().size();
    }

    size_t m_mark = 0;
};

// Audio tests with one sound server for the whole test program (s_server), which nobody reads
// from when a test starts.
class SoundServerTest : public AudioTest {
protected:
    static void SetUpTestSuite() { s_server = SoundServer::Start().release(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_server);
        AudioTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        s_server->ReadSink(false);
        s_server->ClearPlayed();
    }

    static inline SoundServer* s_server = nullptr;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_AUDIOTEST_H
