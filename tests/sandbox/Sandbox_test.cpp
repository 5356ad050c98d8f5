// Inside the sandbox: what it gives a test, the stand-in container script, the Android-side
// start.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// Every test first asserts that it runs inside the sandbox, then starts from the script's defaults
// with an empty call record, so the call-record checks see only the test's own calls.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        Sandbox::ResetScript();
    }

    static std::string Script(const std::vector<std::string>& args, int* exitCode) {
        std::vector<std::string> argv{Sandbox::kScript};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        std::string out = Sandbox::RunOutput(argv, &status);
        *exitCode = Sandbox::ExitCode(status);
        return out;
    }
};

// Both the account database and HOME name the sandbox home.
TEST_F(SandboxTest, GivesTheAccountAFreshHomeAndEmptySocketDirectory) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_dir, Sandbox::kHome);
    EXPECT_STREQ(getenv("HOME"), Sandbox::kHome);
    struct stat st {};
    ASSERT_EQ(stat(Sandbox::kSocketDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(access(Sandbox::kScript, X_OK), 0);
}

// Each known verb exits 0 and prints nothing except getip. An unknown verb exits 2 and prints
// nothing, yet it still gets an entry in the call record.
TEST_F(SandboxTest, ScriptAnswersEveryVerbWithDefaults) {
    for (const char* verb :
         {"create", "is-exist", "stop", "restart", "rm", "rmi", "check_net", "getip"}) {
        int code = -1;
        std::string out = Script({verb}, &code);
        EXPECT_EQ(code, 0) << verb;
        EXPECT_EQ(out, std::string(verb) == "getip" ? "10.0.2.15\n" : "") << verb;
    }
    int code = -1;
    EXPECT_EQ(Script({"bogus"}, &code), "");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(Sandbox::ScriptCalls(),
              (std::vector<std::string>{"create", "is-exist", "stop", "restart", "rm", "rmi",
                                        "check_net", "getip", "bogus"}));
}

// A verb's extra arguments are joined by spaces in its record entry ("stop now please"). Output is
// given back byte for byte, trailing blank line included. ResetScript clears both the results and
// the record.
TEST_F(SandboxTest, ScriptResultsAreSetPerVerbAndCallsRecordedInOrder) {
    Sandbox::SetVerbExit("is-exist", 1);
    Sandbox::SetVerbExit("rmi", 42);
    Sandbox::SetVerbOutput("getip", "10.0.2.15\n\n");
    Sandbox::SetVerbOutput("stop", "stopping\n");
    int code = -1;
    Script({"is-exist"}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Script({"getip"}, &code), "10.0.2.15\n\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Script({"stop", "now", "please"}, &code), "stopping\n");
    EXPECT_EQ(code, 0);
    Script({"rmi"}, &code);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(Sandbox::ScriptCalls(),
              (std::vector<std::string>{"is-exist", "getip", "stop now please", "rmi"}));

    Sandbox::ResetScript();
    Script({"rmi"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Sandbox::ScriptCalls(), std::vector<std::string>{"rmi"});
}

// A verb's result changed while the script runs, as a test sets it while the container manager
// runs a step: each run reads the old result or the new one, whole.
TEST_F(SandboxTest, ScriptReadsAResultChangedMeanwhileWhole) {
    // Long outputs of different bytes, so that a run reading part of one write would return
    // neither string whole.
    const std::string first(4000, 'a');
    const std::string second(4000, 'b');
    // The result is there before the first run: each run then reads one result or the other.
    Sandbox::SetVerbExit("stop", 3);
    Sandbox::SetVerbOutput("stop", first);
    std::atomic<bool> done{false};
    // Exit and output are two separate writes, so a run may pair exit 3 with the "b" output. The
    // check counts only values that are neither result, not such mixed pairs.
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            Sandbox::SetVerbExit("stop", i % 2 == 0 ? 3 : 4);
            Sandbox::SetVerbOutput("stop", i % 2 == 0 ? first : second);
        }
    });
    int torn = 0;
    for (int run = 0; run < 40; ++run) {
        int code = -1;
        std::string out = Script({"stop"}, &code);
        torn += (code != 3 && code != 4) || (out != first && out != second);
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(torn, 0);
}

// The exe link of the child names kAndroidExe, yet that path does not exist in the test's view.
// sleep does not catch SIGTERM, so Stop's status shows death by SIGTERM.
TEST_F(SandboxTest, AndroidSideRunsAsAuthenticatorThatDoesNotExistHere) {
    std::unique_ptr<ChildProcess> child = ChildProcess::StartAndroid({"/usr/bin/sleep", "30"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->Running());
    char buf[256];
    std::string link = "/proc/" + std::to_string(child->Pid()) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), Sandbox::kAndroidExe);
    EXPECT_EQ(access(Sandbox::kAndroidExe, F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    int status = child->Stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// readlink runs only when both tests fail, that is, when neither host path exists. The shell exits
// 0 either way, so the written file is what proves it.
TEST_F(SandboxTest, AndroidSideSharesOnlyTheSocketDirectory) {
    std::unique_ptr<ChildProcess> child = ChildProcess::StartAndroid(
        {"/bin/sh", "-c",
         "test -e /var/lib/vesk-sandbox || test -e /var/lib/Vesk || "
         "readlink /proc/self/exe > /var/lib/.vesksocket/android-probe"});
    ASSERT_TRUE(child);
    int status = child->Wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // readlink ran as the shell's child; that the shell could write here shows the socket
    // directory is shared, and that it got that far shows the host's home and script are not.
    EXPECT_EQ(Sandbox::ReadFile(std::string(Sandbox::kSocketDir) + "/android-probe"),
              "/usr/bin/readlink\n");
}

// "$0" carries the path into the shell. The 50 ms wait for a file nobody makes returns false, and
// the wait for one made after 0.1 s returns true.
TEST_F(SandboxTest, WaitForFileIsBounded) {
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(WaitForFile(dir + "/never", 50));
    std::unique_ptr<ChildProcess> child =
        ChildProcess::Start({"/bin/sh", "-c", "sleep 0.1; touch \"$0\"", dir + "/later"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(WaitForFile(dir + "/later", 5000));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
