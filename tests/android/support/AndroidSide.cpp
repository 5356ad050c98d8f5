#include "tests/android/support/AndroidSide.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "link/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

constexpr int kStartMs = 10000;
// How long a Connect that must wait for the Android side is watched before the side starts.
constexpr int kEarlyConnectMs = 300;

// The Android side's root shares only the socket directory and the program's own directory:
// the program goes beside the key service's socket, so that the stand-in can reach the key
// service from there, and its directory below it.
std::string ProgramDir() {
    return VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET);
}

bool InstallProgram(const std::string& to) {
    struct stat st {};
    if (stat(to.c_str(), &st) == 0) {
        return true;
    }
    // Staged and renamed, so that a stand-in already running from `to` keeps its file.
    std::string staged = to + ".new";
    return Sandbox::InstallProgram(VESK_ANDROID_STANDIN, staged) &&
           rename(staged.c_str(), to.c_str()) == 0;
}

}  // namespace

std::unique_ptr<AndroidSide> AndroidSide::Start(const std::vector<std::string>& links) {
    std::string dir = ProgramDir();
    if (dir.empty()) {
        fprintf(stderr, "AndroidSide: no host root yet\n");
        return nullptr;
    }
    std::string program = JoinPath(dir, "AndroidStandIn");
    if (!InstallProgram(program)) {
        fprintf(stderr, "AndroidSide: cannot install %s\n", program.c_str());
        return nullptr;
    }
    std::string pattern = MakeTempDir(dir, "standin");
    if (pattern.empty()) {
        fprintf(stderr, "AndroidSide: cannot make a directory in %s\n", dir.c_str());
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
    connecting.join();
    *connected = done.get();
    return side;
}

AndroidSide::~AndroidSide() {
    Stop();
}

bool AndroidSide::SetRules(const std::vector<std::string>& rules) {
    std::string text;
    for (const std::string& rule : rules) {
        text += rule + "\n";
    }
    // Replaced whole, so that the stand-in never reads half a file.
    std::string path = JoinPath(m_dir, STANDIN_RULES);
    return Sandbox::WriteFile(path + ".new", text) &&
           rename((path + ".new").c_str(), path.c_str()) == 0;
}

std::vector<std::string> AndroidSide::Journal() const {
    std::string text = Sandbox::ReadFile(JoinPath(m_dir, STANDIN_JOURNAL));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> AndroidSide::WaitForJournal(size_t count, int timeoutMs) const {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
            lines = Journal();
            return lines.size() >= count;
        },
        timeoutMs);
    return lines;
}

int AndroidSide::Stop() {
    return m_process->Stop();
}

}  // namespace test
}  // namespace Vesk
