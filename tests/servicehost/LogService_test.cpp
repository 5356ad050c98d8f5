// The log files (opening, rotation, failures) in private directories, and the log service's
// intake and writers in the sandbox's host root. The link side of the service runs in
// ServiceHostStart_test, through the real Vesk_init.
#include "servicehost/LogService.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ilogservice/h/LogService.pb.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/ILogService.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// What fn printed on standard output.
std::string CaptureStdout(const std::function<void()>& fn) {
    // Flush before the redirect so text already buffered by stdio goes to the real standard output
    // and not into the capture file.
    std::fflush(stdout);
    std::string path = Sandbox::MakeTempDir() + "/stdout";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate keeps the original standard output open for the restore below; after dup2
    // descriptor 1 holds the file, so the descriptor from open is closed.
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    fn();
    // Flush while descriptor 1 still points at the file; otherwise text fn left in the stdio
    // buffer would reach the real output later and be missing from the result.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return Sandbox::ReadFile(path);
}

int ModeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a symbolic link itself, not its target; the mask keeps the permission, set-id
    // and sticky bits, so a file made with 0600 gives 0600 and a missing path gives -1.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat makes a dangling symbolic link count as present.
    return lstat(path.c_str(), &st) == 0;
}

bool WaitForContent(const std::string& path, const std::string& content, int timeoutMs) {
    // Polls until the whole file equals content; a file that holds only part of it yet keeps the
    // wait going.
    return WaitUntil([&] { return Sandbox::ReadFile(path) == content; }, timeoutMs);
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // Each test gets a fresh directory; server and aosp are only paths here, and the log files
        // are made by the code under test.
        dir = Sandbox::MakeTempDir();
        ASSERT_FALSE(dir.empty());
        server = dir + "/VeskServer.log";
        aosp = dir + "/AospLog.log";
    }
    void TearDown() override {
        if (mounted) {
            // MNT_DETACH detaches the tmpfs lazily, so the unmount goes through even while a
            // LogFile still holds a file open on it.
            umount2(dir.c_str(), MNT_DETACH);
        }
    }
    // A tmpfs of its own on dir, so that a test can run it out of space or inodes.
    void MountSmall(size_t bytes, size_t inodes = 0) {
        ASSERT_EQ(Sandbox::MountTmpfs(dir, bytes, inodes), 0);
        mounted = true;
    }

    std::string dir;
    std::string server;
    std::string aosp;
    bool mounted = false;
};

TEST_F(LogFileTest, OpensOnlyARegularFileOfItsOwnUser) {
    const std::string victim = Sandbox::MakeTempDir() + "/victim";
    const std::string victimDir = Sandbox::MakeTempDir();
    struct Case {
        const char* name;
        std::function<void(const std::string& server, const std::string& aosp)> plant;
        const char* printed;  // "" when Open succeeds
    } cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}, ""},
        {"link at the server log",
         [&](const std::string& s, const std::string&) {
             ASSERT_EQ(symlink(victim.c_str(), s.c_str()), 0);
         },
         "log file init, create vesk log failed!\n"},
        {"link at the AOSP log",
         [&](const std::string&, const std::string& a) {
             ASSERT_EQ(symlink(victim.c_str(), a.c_str()), 0);
         },
         "log file init, create aosp log failed!\n"},
        {"second link of another file",
         [&](const std::string& s, const std::string&) {
             ASSERT_EQ(link(victim.c_str(), s.c_str()), 0);
         },
         "log file init, open vesk log failed!\n"},
        {"file of another user",
         [](const std::string& s, const std::string&) {
             ASSERT_TRUE(Sandbox::WriteFile(s, "theirs\n"));
             ASSERT_EQ(chown(s.c_str(), 65534, 65534), 0);
         },
         "log file init, open vesk log failed!\n"},
        {"fifo",
         [](const std::string& s, const std::string&) { ASSERT_EQ(mkfifo(s.c_str(), 0600), 0); },
         "log file init, create vesk log failed!\n"},
        {"directory",
         [](const std::string& s, const std::string&) { ASSERT_EQ(mkdir(s.c_str(), 0700), 0); },
         "log file init, create vesk log failed!\n"},
        {"no directory",
         [](const std::string& s, const std::string&) {
             ASSERT_EQ(rmdir(s.substr(0, s.rfind('/')).c_str()), 0);
         },
         "log file init, create vesk log failed!\n"},
        {"directory replaced by a link",
         [&](const std::string& s, const std::string&) {
             std::string dir = s.substr(0, s.rfind('/'));
             ASSERT_EQ(rmdir(dir.c_str()), 0);
             ASSERT_EQ(symlink(victimDir.c_str(), dir.c_str()), 0);
         },
         "log file init, create vesk log failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The victim is written anew each round because the round before unlinked it; the
        // hard-link case needs it to exist.
        ASSERT_TRUE(Sandbox::WriteFile(victim, "victim\n"));
        // A directory per case, so that what one plant leaves behind cannot change the next case,
        // and the cases that remove or replace the directory remove only their own.
        std::string here = Sandbox::MakeTempDir();
        std::string s = here + "/VeskServer.log";
        std::string a = here + "/AospLog.log";
        c.plant(s, a);
        LogFile file(s, a);
        int rc = 0;
        // The expected text is the whole standard output of Open, so a case must print exactly one
        // line or nothing.
        EXPECT_EQ(CaptureStdout([&] { rc = file.Open(); }), c.printed);
        // An empty expected text means Open must succeed (0); any printed failure must come with
        // -1.
        EXPECT_EQ(rc, *c.printed == '\0' ? 0 : -1);
        if (rc == 0) {
            EXPECT_EQ(ModeOf(s), 0600);
            EXPECT_EQ(ModeOf(a), 0600);
        }
        // The write is tried even after a failed Open: whatever Open left behind must not reach
        // the victim, through the link or in the other directory.
        file.WriteServerLog("must not reach the victim");
        EXPECT_EQ(Sandbox::ReadFile(victim), "victim\n");
        EXPECT_EQ(access((victimDir + "/VeskServer.log").c_str(), F_OK), -1);
        unlink(victim.c_str());
    }
}

TEST_F(LogFileTest, AppendsToAnExistingLogKeepingItsMode) {
    ASSERT_TRUE(Sandbox::WriteFile(server, "old\n"));
    ASSERT_EQ(chmod(server.c_str(), 0640), 0);
    LogFile file(server, aosp);
    ASSERT_EQ(file.Open(), 0);
    EXPECT_EQ(CaptureStdout([&] {
                  // Server records get a newline each; AOSP records are written as given, so
                  // "raw\ttext", "" and "more" join into "raw\ttextmore".
                  file.WriteServerLog("new");
                  file.WriteAospLog("raw\ttext");
                  file.WriteAospLog("");
                  file.WriteAospLog("more");
              }),
              "");
    EXPECT_EQ(Sandbox::ReadFile(server), "old\nnew\n");
    // The existing file is appended to and its mode stays 0640; Open does not reset it to 0600.
    EXPECT_EQ(ModeOf(server), 0640);
    EXPECT_EQ(Sandbox::ReadFile(aosp), "raw\ttextmore");
}

TEST_F(LogFileTest, RotatesOnceTheSizeIsAboveTheLimit) {
    ASSERT_TRUE(Sandbox::WriteFile(server + ".old", "stale\n"));
    // Limits of 10 bytes for both files; the size is checked before a record is written, and
    // rotation happens only when the file is already above the limit.
    LogFile file(server, aosp, 10, 10);
    ASSERT_EQ(file.Open(), 0);
    // Changed after Open so that the mode of the moved file shows the move takes the file itself,
    // while its replacement is created with 0600.
    ASSERT_EQ(chmod(server.c_str(), 0640), 0);
    // "123456789\n" is 10 bytes, equal to the limit, so the next record still goes into this file.
    file.WriteServerLog("123456789");  // exactly the limit: kept
    file.WriteServerLog("a");          // written, now above it
    EXPECT_EQ(Sandbox::ReadFile(server), "123456789\na\n");
    // The file is 12 bytes, above 10, so it is moved over the stale ".old" before "b" is written
    // to a new file.
    file.WriteServerLog("b");  // moves the file first
    EXPECT_EQ(Sandbox::ReadFile(server + ".old"), "123456789\na\n");
    EXPECT_EQ(ModeOf(server + ".old"), 0640);
    EXPECT_EQ(Sandbox::ReadFile(server), "b\n");
    EXPECT_EQ(ModeOf(server), 0600);

    // AOSP records carry no newline: 10 bytes keep the file, "x" makes it 11, and "y" moves it
    // first.
    file.WriteAospLog("0123456789");
    file.WriteAospLog("x");
    file.WriteAospLog("y");
    EXPECT_EQ(Sandbox::ReadFile(aosp + ".old"), "0123456789x");
    EXPECT_EQ(Sandbox::ReadFile(aosp), "y");
}

TEST_F(LogFileTest, FailedRotationKeepsWritingAndReportsOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string& old)> block;
        const char* printed;
        const char* untouched;  // the content the blocker keeps, when it is a file
    } cases[] = {
        {"a directory that cannot be removed",
         [](const std::string& old) {
             ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
             ASSERT_TRUE(Sandbox::WriteFile(old + "/keep", "x"));
         },
         "log file save, unlink failed, 21\n", nullptr},
        {"another user's file",
         [](const std::string& old) {
             ASSERT_TRUE(Sandbox::WriteFile(old, "theirs\n"));
             ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
         },
         "log file save, unlink failed, 1\n", "theirs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string here = Sandbox::MakeTempDir();
        std::string path = here + "/VeskServer.log";
        std::string old = path + ".old";
        // With a limit of 4, "12345\n" (6 bytes) puts the file above it, so every later record
        // tries to rotate.
        LogFile file(path, here + "/AospLog.log", 4, 4);
        ASSERT_EQ(file.Open(), 0);
        c.block(old);
        // The file that is open takes the records; the failure is printed once.
        std::string printed = CaptureStdout([&] {
            // The records after the first each try the rotation and fail; only the first failure
            // may print.
            for (const char* record : {"12345", "r1", "r2", "r3"}) {
                file.WriteServerLog(record);
            }
        });
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(Sandbox::ReadFile(path), "12345\nr1\nr2\nr3\n");
        if (c.untouched != nullptr) {
            EXPECT_EQ(Sandbox::ReadFile(old), c.untouched);
        }

        // Once the cause is gone the next record rotates; a later failure is reported again.
        Sandbox::RunOutput({"/bin/rm", "-rf", old});
        EXPECT_EQ(CaptureStdout([&] {
                      // "r4" triggers the rotation; "r4\n" is 3 bytes, under the limit, so "after"
                      // goes into the same new file.
                      file.WriteServerLog("r4");
                      file.WriteServerLog("after");
                  }),
                  "");
        EXPECT_EQ(Sandbox::ReadFile(old), "12345\nr1\nr2\nr3\n");
        EXPECT_EQ(Sandbox::ReadFile(path), "r4\nafter\n");
        Sandbox::RunOutput({"/bin/rm", "-rf", old});
        // The blocker is back while the file holds 9 bytes, so "again" fails to rotate and, after
        // the success before, the failure is printed again.
        c.block(old);
        EXPECT_EQ(CaptureStdout([&] { file.WriteServerLog("again"); }), c.printed);
        EXPECT_EQ(Sandbox::ReadFile(path), "r4\nafter\nagain\n");
    }
}

TEST_F(LogFileTest, NewFileThatCannotBeCreatedLeavesRecordsInTheMovedOne) {
    // 1 MiB but only 16 inodes: the rename needs no new inode, creating the replacement does.
    MountSmall(1u << 20, 16);
    LogFile file(server, aosp, 4, 4);
    ASSERT_EQ(file.Open(), 0);
    // Use up the inodes: the move still works, the new file cannot be made.
    ASSERT_GT(Sandbox::UseUpInodes(dir), 0);
    // "12345" makes the file 6 bytes; "r1" moves it, fails to create the new file, and "r1" and
    // "r2" go to the file still open, now named ".old".
    std::string printed = CaptureStdout([&] {
        for (const char* record : {"12345", "r1", "r2"}) {
            file.WriteServerLog(record);
        }
    });
    EXPECT_EQ(printed, "log file init, create log file failed!\n");
    EXPECT_FALSE(Exists(server));
    EXPECT_EQ(Sandbox::ReadFile(server + ".old"), "12345\nr1\nr2\n");

    // Freeing one inode lets the next record create the new file; ".old" staying the same shows no
    // second move was made.
    ASSERT_EQ(unlink((dir + "/fill.0").c_str()), 0);
    EXPECT_EQ(CaptureStdout([&] { file.WriteServerLog("r3"); }), "");
    EXPECT_EQ(Sandbox::ReadFile(server), "r3\n");
    EXPECT_EQ(Sandbox::ReadFile(server + ".old"), "12345\nr1\nr2\n");
}

TEST_F(LogFileTest, FailedWriteIsReportedOnceAndWritingResumes) {
    // A 64 KiB tmpfs that the loop below fills with 4 KiB blocks until write fails.
    MountSmall(64u << 10);
    LogFile file(server, aosp);
    ASSERT_EQ(file.Open(), 0);
    // Fill the file system.
    std::string filler = dir + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    std::string record(5000, 'r');
    std::string printed = CaptureStdout([&] {
        for (int i = 0; i < 3; ++i) {
            // Each 5000-byte record fails to fit; three failures print one line.
            file.WriteServerLog(record);
        }
    });
    EXPECT_EQ(printed, "write vesk log failed!\n");
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(CaptureStdout([&] { file.WriteServerLog("resumed"); }), "");
    std::string content = Sandbox::ReadFile(server);
    // Only the tail is checked, since the failed writes may have left part of their records in the
    // file.
    EXPECT_EQ(content.substr(content.size() - 8), "resumed\n");
}

// ---- the service ----

// The service with its intake in reach, and a writer that can be held inside its file work.
class TestLogService : public LogService {
public:
    // Shutdown runs here, before the members below are destroyed, because the writer threads use
    // m_mutex and m_cond in WriteRecord.
    ~TestLogService() override { Shutdown(); }
    using LogService::OnCall;

    // Holds the next record's file work until Release.
    void HoldWriter() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    bool WaitUntilHeld(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // True once a writer has reached the hold; false when the time-out passes first.
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes the writer waiting in WriteRecord; m_held stays set.
        m_hold = false;
        m_cond.notify_all();
    }

    int Take(uint32_t method, const std::string& data) {
        Vesk::protobuf::log::LogInfo info;
        info.set_data(data);
        // The text goes in the data field of a LogInfo, serialized as the call's parameters.
        return TakeParams(method, info.SerializeAsString());
    }
    int TakeParams(uint32_t method, const std::string& params) {
        Call call;
        call.set_methodid(method);
        call.set_params(params);
        Result result;
        // Runs the intake as for a call from a caller named "peer" and hands back the status it
        // set.
        OnCall(call, result, "peer");
        return result.status();
    }

protected:
    // Runs on a writer thread: while a hold is set it reports it is held and blocks until Release,
    // then does the real file work outside the lock.
    void WriteRecord(uint32_t method, std::string& record) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_hold) {
                m_held = true;
                m_cond.notify_all();
                m_cond.wait(lock, [&] { return !m_hold; });
            }
        }
        LogService::WriteRecord(method, record);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_hold = false;
    bool m_held = false;
};

class LogServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // The host directories are set up once for the whole suite.
        ASSERT_EQ(VeskFileSystemHelper::GetInstance()->Init(), 0);
    }
    void SetUp() override {
        logDir =
            VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_LOG);
        server = JoinPath(logDir, SERVER_LOG_FILE);
        aosp = JoinPath(logDir, AOSP_LOG_FILE);
        // Each test starts without log files and with an empty backlog, so BacklogHas sees only
        // this test's records.
        unlink(server.c_str());
        unlink(aosp.c_str());
        ResetBacklog();
    }

    // Starts the service with its writers and holds the writer of method's file inside its
    // file work on record.
    static void StartHeld(TestLogService& service, uint32_t method, const std::string& record) {
        // The hold is set before the record is taken, so the writer of that method's file stops
        // inside its first record; the wait confirms it got there.
        ASSERT_EQ(service.Init(), 0);
        service.StartWriters();
        service.HoldWriter();
        service.Take(method, record);
        ASSERT_TRUE(service.WaitUntilHeld(5000));
    }

    std::string logDir;
    std::string server;
    std::string aosp;
};

std::string Numbered(int from, int to) {
    std::string lines;
    for (int i = from; i <= to; ++i) {
        // Numbered(1, 3) gives "1\n2\n3\n".
        lines += std::to_string(i) + "\n";
    }
    return lines;
}

TEST_F(LogServiceTest, WritesEachMethodToItsFile) {
    TestLogService service;
    ASSERT_EQ(service.Init(), 0);
    EXPECT_EQ(ModeOf(server), 0600);
    EXPECT_EQ(ModeOf(aosp), 0600);
    EXPECT_TRUE(Exists(JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        "log.socket")));
    // Records taken in before the writers run wait for them.
    EXPECT_EQ(service.Take(LOG_METHOD_WRITE_LOG, "a\tb\nc\r"), 0);
    service.StartWriters();
    EXPECT_EQ(service.Take(LOG_METHOD_WRITE_AOSP_LOG, "a\tb\nc\r"), 0);
    EXPECT_EQ(service.Take(LOG_METHOD_WRITE_LOG, ""), 0);
    // Empty parameters parse as a LogInfo with all fields at their defaults, so this writes an
    // empty line like the call before.
    EXPECT_EQ(service.TakeParams(LOG_METHOD_WRITE_LOG, ""), 0);  // all defaults: empty too
    EXPECT_EQ(service.Take(2, "other method"), 0);
    EXPECT_FALSE(BacklogHas("parse error"));
    // Field 1 claims 5 bytes but only two follow, so parsing fails, the status is -1 and an error
    // is recorded.
    EXPECT_EQ(service.TakeParams(LOG_METHOD_WRITE_LOG, std::string("\x0a\x05"
                                                                   "ab",
                                                                   4)),
              -1);
    EXPECT_TRUE(BacklogHas("E Vesk_LogService: Transacted parameters parse error:logInfo"));
    for (int i = 1; i <= 100; ++i) {
        service.Take(LOG_METHOD_WRITE_LOG, std::to_string(i));
    }
    // In the server log the tab, newline and carriage return show as '*'; the AOSP log keeps them.
    // Method 2 answers 0 but writes to neither file.
    EXPECT_TRUE(WaitForContent(server, "a*b*c*\n\n\n" + Numbered(1, 100), 10000))
        << Sandbox::ReadFile(server);
    EXPECT_TRUE(WaitForContent(aosp, "a\tb\nc\r", 10000));
}

TEST_F(LogServiceTest, IntakeNeverWaitsForAWritersFileWork) {
    TestLogService service;
    ASSERT_NO_FATAL_FAILURE(StartHeld(service, LOG_METHOD_WRITE_LOG, "0"));
    // The writer sits in its file work (as when it logs through this process's own link):
    // records are still taken in.
    BorrowingCall<void> intake("the intake", 10000, [&] {
        for (int i = 1; i <= 1000; ++i) {
            service.Take(LOG_METHOD_WRITE_LOG, std::to_string(i));
        }
    });
    EXPECT_TRUE(intake.WaitFor(5000));
    service.Release();
    intake.Get();
    // Every record from 0 to 1000 arrives, in order, once the writer goes on.
    EXPECT_TRUE(WaitForContent(server, Numbered(0, 1000), 10000));
}

TEST_F(LogServiceTest, QueueDropsWhatDoesNotFitAndSaysSo) {
    TestLogService service;
    ASSERT_NO_FATAL_FAILURE(StartHeld(service, LOG_METHOD_WRITE_AOSP_LOG, "held"));
    // The loop takes as many 1 MiB records as LOG_QUEUE_MAX_BYTES holds while the AOSP writer is
    // held, so the next one does not fit.
    const std::string mib(1u << 20, 'm');
    for (size_t i = 0; i < LOG_QUEUE_MAX_BYTES / mib.size(); ++i) {
        service.Take(LOG_METHOD_WRITE_AOSP_LOG, mib);
    }
    service.Take(LOG_METHOD_WRITE_AOSP_LOG, "does not fit");
    service.Release();
    // The result is not checked here; the expectation below reports a missing record.
    WaitUntil([] { return BacklogHas("log queue full, dropped 1 records"); }, 20000);
    EXPECT_TRUE(BacklogHas("W Vesk_LogService: log queue full, dropped 1 records"));
}

TEST_F(LogServiceTest, DestructionLeavesQueuedRecordsUnwritten) {
    auto service = std::make_unique<TestLogService>();
    ASSERT_NO_FATAL_FAILURE(StartHeld(*service, LOG_METHOD_WRITE_LOG, "1"));
    for (int i = 2; i <= 10; ++i) {
        service->Take(LOG_METHOD_WRITE_LOG, std::to_string(i));
    }
    // Kept because reset clears service before the object's destruction has finished.
    TestLogService* raw = service.get();
    BorrowingCall<void> gone("the service's destruction", 10000, [&] { service.reset(); });
    // The writer is let go only once the destructor has stopped the writers: released before
    // that (the destructor's thread not yet run on a busy machine), it would write the queue.
    EXPECT_TRUE(WaitUntil([&] { return !raw->IsRunning(); }, 5000));
    // The destructor waits for the writer that is inside its file work, and only for that.
    EXPECT_FALSE(gone.WaitFor(200));
    raw->Release();
    EXPECT_TRUE(gone.WaitFor(5000));
    // Only the held record was written; records 2 to 10 stay in the queue.
    EXPECT_EQ(Sandbox::ReadFile(server), "1\n");
}

TEST_F(LogServiceTest, InitFailsWithoutTheLogDirectory) {
    std::string moved = logDir + ".moved";
    // Moving the directory away makes Init fail on the first log file it creates.
    ASSERT_EQ(rename(logDir.c_str(), moved.c_str()), 0);
    LogService service;
    int rc = 0;
    EXPECT_EQ(CaptureStdout([&] { rc = service.Init(); }),
              "log file init, create vesk log failed!\n");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(BacklogHas("E Vesk_LogService: init service, init log file failed!"));
    // Put back for the later tests; the checks above do not stop the test on failure, so this
    // runs.
    ASSERT_EQ(rename(moved.c_str(), logDir.c_str()), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
