#include "tests/android/support/AndroidSide.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/android/support/StandInDir.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

constexpr int kStartMs = 10000;
// How long a Connect that must wait for the Android side is watched before the side starts.
constexpr int kEarlyConnectMs = 300;
// A connect keeps trying for ANDROID_CONNECT_SECONDS at most; one that has not returned this long
// after the side serves hangs.
constexpr int kConnectedMs = ANDROID_CONNECT_SECONDS * 1000 + 10000;

}  // namespace

// The Android side's root shares only the socket directory and the program's own directory:
// the program goes beside the key service's socket, so that it can reach the key service from
// there, and its directory below it.
std::string InstallForAndroid(const std::string& from, const std::string& name, std::string* dir) {
    std::string root =
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET);
    if (root.empty()) {
        fprintf(stderr, "InstallForAndroid: no host root yet\n");
        return std::string();
    }
    std::string to = JoinPath(root, name);
    struct stat st {};
    if (stat(to.c_str(), &st) != 0) {
        // Staged and renamed, so that a program already running from `to` keeps its file.
        std::string staged = to + ".new";
        if (!Sandbox::InstallProgram(from, staged) || rename(staged.c_str(), to.c_str()) != 0) {
            fprintf(stderr, "InstallForAndroid: cannot install %s\n", to.c_str());
            return std::string();
        }
    }
    std::string pattern = MakeTempDir(root, name);
    if (pattern.empty()) {
        fprintf(stderr, "InstallForAndroid: cannot make a directory in %s\n", root.c_str());
        return std::string();
    }
    *dir = pattern;
    return to;
}

std::string AndroidSide::InstallProgram(const std::string& program) {
    std::string dir;
    return InstallForAndroid(program, program.substr(program.rfind('/') + 1), &dir);
}

std::unique_ptr<AndroidSide> AndroidSide::Start(const std::vector<std::string>& links) {
    std::string pattern;
    std::string program = InstallForAndroid(VESK_ANDROID_STANDIN, "AndroidStandIn", &pattern);
    if (program.empty()) {
        return nullptr;
    }
    std::vector<std::string> argv{program, pattern};
    argv.insert(argv.end(), links.begin(), links.end());
    std::unique_ptr<ChildProcess> process = ChildProcess::StartAndroid(argv);
    if (!process) {
        fprintf(stderr, "AndroidSide: the stand-in did not start\n");
        return nullptr;
    }
    std::unique_ptr<AndroidSide> side(new AndroidSide(pattern, std::move(process)));
    if (!WaitForFile(JoinPath(pattern, STANDIN_READY), kStartMs)) {
        fprintf(stderr, "AndroidSide: the stand-in did not serve in time\n");
        return nullptr;
    }
    return side;
}

std::unique_ptr<AndroidSide> AndroidSide::StartWhileConnecting(const std::string& link,
                                                               std::function<int()> connect,
                                                               int* connected) {
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> done = result->get_future();
    std::thread connecting([connect, result] { result->set_value(connect()); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(kEarlyConnectMs)),
              std::future_status::timeout)
        << "connected before the Android side served";
    std::unique_ptr<AndroidSide> side = Start({link});
    if (!side) {
        connecting.detach();  // it would wait for ever; it keeps what connect holds
        ADD_FAILURE() << "the stand-in did not start";
        return nullptr;
    }
    if (done.wait_for(std::chrono::milliseconds(kConnectedMs)) != std::future_status::ready) {
        connecting.detach();  // it keeps what connect holds
        ADD_FAILURE() << "the connect did not return within " << kConnectedMs
                      << " ms of the side serving";
        return nullptr;
    }
    connecting.join();
    *connected = done.get();
    return side;
}

AndroidSide::~AndroidSide() {
    Stop();
}

bool AndroidSide::SetRules(const std::vector<std::string>& rules) {
    return WriteStandInRules(m_dir, rules);
}

std::vector<std::string> AndroidSide::Journal() const {
    return ReadStandInJournal(m_dir);
}

std::vector<std::string> AndroidSide::SplitLines(const std::string& text) {
    return SplitStandInLines(text);
}

std::vector<std::string> AndroidSide::WaitForJournal(size_t count, int timeoutMs) const {
    return WaitForStandInJournal(m_dir, count, timeoutMs);
}

int AndroidSide::Stop() {
    return m_process->Stop();
}

}  // namespace test
}  // namespace Vesk
