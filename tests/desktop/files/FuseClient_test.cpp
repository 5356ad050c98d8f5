// The Android shared storage mounted on the account's home + "/.androidshare" by a real FUSE
// mount, served through the stand-in Android side's back end (a real directory). Every check
// through the mount is a plain file operation or a shell tool. The mount runs in a peer child
// (support/HostPeer.h), so it lives and dies with a process as in the desktop service. The
// program runs as <dir>/Vesk beside a key-service host (support/HostPeerMain.cpp).
#define FUSE_USE_VERSION 26
#include "desktop/files/FuseClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/HostPeer.h"
#include "tests/desktop/support/ShareMount.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

int PeerChildMain(int, char**) {
    Logger::Instance().Connect();  // the mount's records go to the host's log
    return RunShareMount();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBackEndAfter = std::chrono::milliseconds(SHARE_MOUNT_BACKEND_MS);
constexpr int kMountWaitMs = 10000;

std::set<std::string> Names(const std::string& lsOutput) {
    std::set<std::string> names;
    size_t start = 0;
    for (size_t end; (end = lsOutput.find('\n', start)) != std::string::npos; start = end + 1) {
        names.insert(lsOutput.substr(start, end - start));
    }
    return names;
}

// A shell command's standard output and error together, and its exit code.
std::string Shell(const std::string& command, int* exitCode = nullptr) {
    int status = -1;
    std::string out = Sandbox::RunOutput({"/bin/sh", "-c", command + " 2>&1"}, &status);
    if (exitCode != nullptr) {
        *exitCode = Sandbox::ExitCode(status);
    }
    return out;
}

class FuseClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        std::string why;
        ASSERT_TRUE(FuseMount::Usable(&why)) << why;
        m_android = AndroidSide::Start({"fuse"});
        ASSERT_TRUE(m_android);
        m_share = JoinPath(m_android->Dir(), STANDIN_SHARE);
        m_mount = ShareMountDir();
    }

    void TearDown() override {
        if (m_child) {
            m_child->Stop();
        }
        if (!FuseMount::WaitForUnmount(m_mount, kMountWaitMs)) {
            ADD_FAILURE() << "the mount outlived its process";
            FuseMount::Unmount(m_mount);
        }
    }

    // Starts the mount and waits until the kernel shows it.
    void Mount() {
        ASSERT_EQ(FuseMount::MountLine(m_mount), "");
        m_child = StartPeerChild({});
        ASSERT_TRUE(m_child);
        std::string line = FuseMount::WaitForMount(m_mount, kMountWaitMs);
        ASSERT_NE(line, "") << "no mount";
        m_mountedAt = Clock::now();
        EXPECT_NE(line.find(" fuse.VeskFuseClient "), std::string::npos) << line;
        EXPECT_NE(line.find("max_read=131072"), std::string::npos) << line;
    }

    bool InWindow() const {
        return Clock::now() - m_mountedAt < std::chrono::seconds(FUSE_LOCAL_WINDOW_SECONDS);
    }

    void WaitForBackEnd() const { std::this_thread::sleep_until(m_mountedAt + kBackEndAfter); }

    std::string Share(const std::string& name) const { return JoinPath(m_share, name); }
    std::string InMount(const std::string& name) const { return JoinPath(m_mount, name); }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<ChildProcess> m_child;
    std::string m_share;
    std::string m_mount;
    Clock::time_point m_mountedAt;
};

// In the first three seconds the host answers for the same paths itself: the mount shows the
// host's root directory. After them the back end answers, with the desktop user as owner. A
// directory opened in the window still reads from the side that opened it. The mount
// directory was not empty.
TEST_F(FuseClientTest, StartUpWindowAnswersFromTheHostThenFromTheBackEnd) {
    ASSERT_EQ(mkdir(m_mount.c_str(), 0755), 0);
    ASSERT_TRUE(Sandbox::WriteFile(InMount("left-over"), "x"));
    ASSERT_TRUE(Sandbox::WriteFile(Share("inbox.txt"), "from android"));
    ASSERT_EQ(chown(Share("inbox.txt").c_str(), 1234, 1234), 0);
    ASSERT_NO_FATAL_FAILURE(Mount());

    struct stat st {};
    std::set<std::string> listing = Names(Sandbox::RunOutput({"/bin/ls", "-a", m_mount}));
    int inboxStat = stat(InMount("inbox.txt").c_str(), &st);
    struct statvfs mountVfs {
    }, hostVfs{};
    ASSERT_EQ(statvfs(m_mount.c_str(), &mountVfs), 0);
    ASSERT_EQ(statvfs("/", &hostVfs), 0);
    DIR* openedInWindow = opendir(m_mount.c_str());
    // A file the back end creates: its handle is the back end's, and libfuse's fgetattr on
    // it after the create goes there, in the window too.
    int fd = open(InMount("made-in-window.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(close(fd), 0);
    ASSERT_TRUE(InWindow()) << "the machine is too slow for the window checks";
    EXPECT_EQ(Sandbox::ReadFile(Share("made-in-window.txt")), "abc");
    ASSERT_NE(openedInWindow, nullptr);
    EXPECT_TRUE(listing.count("proc") && listing.count("usr")) << "host root expected";
    EXPECT_FALSE(listing.count("inbox.txt"));
    EXPECT_EQ(inboxStat, -1);
    EXPECT_EQ(mountVfs.f_blocks, hostVfs.f_blocks);
    EXPECT_EQ(mountVfs.f_files, hostVfs.f_files);

    WaitForBackEnd();
    listing = Names(Sandbox::RunOutput({"/bin/ls", "-a", m_mount}));
    EXPECT_TRUE(listing.count("inbox.txt"));
    EXPECT_FALSE(listing.count("proc"));
    EXPECT_FALSE(listing.count("left-over"));
    ASSERT_EQ(stat(InMount("inbox.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());

    std::set<std::string> held;
    while (struct dirent* entry = readdir(openedInWindow)) {
        held.insert(entry->d_name);
    }
    EXPECT_EQ(closedir(openedInWindow), 0);
    EXPECT_TRUE(held.count("proc") && held.count("usr"));
    EXPECT_FALSE(held.count("inbox.txt"));
}

// What the tools do through the mount reaches the back end's directory, and back.
TEST_F(FuseClientTest, FileOperationsThroughTheMountReachTheSharedStorage) {
    const std::string photo = RandomBytes(3 * 131072 + 777);
    ASSERT_TRUE(Sandbox::WriteFile(Share("photo.bin"), photo));
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();

    // A file written by the back end, read back byte for byte (cp reads in large blocks).
    std::string copy = JoinPath(Sandbox::MakeTempDir(), "photo.bin");
    int code = -1;
    EXPECT_EQ(Shell("cp '" + InMount("photo.bin") + "' '" + copy + "'", &code), "");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Sandbox::ReadFile(copy) == photo);

    // Create and write, rename, truncate, mkdir, rmdir, unlink.
    ASSERT_TRUE(Sandbox::WriteFile(InMount("note.txt"), "written on the desktop"));
    EXPECT_EQ(Sandbox::ReadFile(Share("note.txt")), "written on the desktop");
    EXPECT_EQ(Shell("mv '" + InMount("note.txt") + "' '" + InMount("moved.txt") + "'", &code), "");
    EXPECT_EQ(Sandbox::ReadFile(Share("moved.txt")), "written on the desktop");
    EXPECT_NE(access(Share("note.txt").c_str(), F_OK), 0);
    EXPECT_EQ(Shell("truncate -s 7 '" + InMount("moved.txt") + "'", &code), "");
    EXPECT_EQ(Sandbox::ReadFile(Share("moved.txt")), "written");
    EXPECT_EQ(Shell("mkdir '" + InMount("album") + "'", &code), "");
    struct stat st {};
    ASSERT_EQ(stat(Share("album").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Shell("cp '" + copy + "' '" + InMount("album/again.bin") + "'", &code), "");
    EXPECT_TRUE(Sandbox::ReadFile(Share("album/again.bin")) == photo);
    EXPECT_EQ(
        Shell("rm '" + InMount("album/again.bin") + "' && rmdir '" + InMount("album") + "'", &code),
        "");
    EXPECT_NE(access(Share("album").c_str(), F_OK), 0);
    EXPECT_EQ(Shell("rm '" + InMount("moved.txt") + "'", &code), "");
    EXPECT_NE(access(Share("moved.txt").c_str(), F_OK), 0);

    // Operations the client leaves to libfuse's default.
    std::string chmodOut = Shell("chmod 600 '" + InMount("photo.bin") + "'", &code);
    EXPECT_NE(chmodOut.find("Function not implemented"), std::string::npos) << chmodOut;
    EXPECT_NE(code, 0);
    std::string symlinkOut = Shell("ln -s photo.bin '" + InMount("link") + "'", &code);
    EXPECT_NE(symlinkOut.find("Function not implemented"), std::string::npos) << symlinkOut;

    // df shows the back end's figures.
    EXPECT_EQ(Shell("stat -f -c '%b %f %a %S %c' '" + m_mount + "'"),
              Shell("stat -f -c '%b %f %a %S %c' '" + m_share + "'"));
}

// A back end that gives no directory handle makes the listing fail with EBADF; a back end
// that is gone makes every operation fail with EPERM; a mount whose process is killed goes
// away by itself.
TEST_F(FuseClientTest, BackEndFaultsAndTheEndOfTheProcess) {
    ASSERT_TRUE(Sandbox::WriteFile(Share("a.txt"), "a"));
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();
    ASSERT_TRUE(m_android->SetRules({"fuse 5 empty"}));
    int code = 0;
    std::string out = Shell("ls '" + m_mount + "/'", &code);
    EXPECT_NE(out.find("Bad file descriptor"), std::string::npos) << out;
    EXPECT_NE(code, 0);

    m_android->SetRules({});
    EXPECT_EQ(Shell("cat '" + InMount("a.txt") + "'"), "a");
    m_android->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the attribute cache
    out = Shell("cat '" + InMount("a.txt") + "'", &code);
    EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;

    kill(m_child->Pid(), SIGKILL);
    EXPECT_TRUE(FuseMount::WaitForUnmount(m_mount, kMountWaitMs))
        << "the mount outlived its process";
}

// Reads from a fresh descriptor (so the kernel's cache of an earlier open is not used): what
// pread gave, or "<error>".
std::string ReadAt(const std::string& path, off_t offset, size_t length) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "<error>";
    }
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, &out[done], length - done, offset + static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(done);
    return out;
}

bool WriteAt(const std::string& path, off_t offset, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// File data crosses the link in calls of up to 128 KiB each way: every byte arrives, at sizes
// around that boundary and at odd offsets, short at the end of the file, and with several
// threads reading and writing their own files at once.
TEST_F(FuseClientTest, DataKeepsEveryByteAroundTheCallSizeAndAcrossThreads) {
    constexpr size_t kMax = FUSE_MAX_IO;
    const std::string base = RandomBytes(3 * kMax + 4099, 11);
    ASSERT_TRUE(Sandbox::WriteFile(Share("base.bin"), base));
    ASSERT_TRUE(Sandbox::WriteFile(Share("written.bin"), base));
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();

    struct Span {
        size_t offset;
        size_t length;
    };
    const Span reads[] = {
        {0, 1},
        {1, 4095},
        {4095, 4097},
        {0, kMax - 1},
        {0, kMax},
        {0, kMax + 1},
        {kMax - 1, kMax + 2},
        {7, 2 * kMax + 5},
        {0, base.size()},
        {base.size() - 3, 100},
        {base.size(), 10},
    };
    for (const Span& r : reads) {
        SCOPED_TRACE("read " + std::to_string(r.offset) + "+" + std::to_string(r.length));
        std::string expected = base.substr(std::min(r.offset, base.size()), r.length);
        EXPECT_TRUE(ReadAt(InMount("base.bin"), static_cast<off_t>(r.offset), r.length) ==
                    expected);
    }

    std::string model = base;
    const Span writes[] = {
        {1, 1},
        {4095, 4097},
        {kMax - 1, kMax + 2},
        {0, kMax},
        {65537, 2 * kMax + 3},
        {base.size() + 5, kMax + 1},  // past the end: a hole of zeros
    };
    unsigned seed = 100;
    for (const Span& w : writes) {
        SCOPED_TRACE("write " + std::to_string(w.offset) + "+" + std::to_string(w.length));
        std::string data = RandomBytes(w.length, ++seed);
        ASSERT_TRUE(WriteAt(InMount("written.bin"), static_cast<off_t>(w.offset), data));
        if (model.size() < w.offset + w.length) {
            model.resize(w.offset + w.length, '\0');
        }
        model.replace(w.offset, w.length, data);
        EXPECT_TRUE(Sandbox::ReadFile(Share("written.bin")) == model);
        EXPECT_TRUE(ReadAt(InMount("written.bin"), 0, model.size() + 1) == model);
    }

    // Four threads, each writing its own file in pieces of its own size, then reading it back.
    constexpr int kThreads = 4;
    std::string contents[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        contents[t] = RandomBytes(1024 * 1024 + 333 * t, 200 + t);
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string path = InMount("thread" + std::to_string(t) + ".bin");
            int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) {
                failures[t] = "open";
                return;
            }
            const std::string& content = contents[t];
            size_t piece = 100000 + 7777 * t;
            for (size_t at = 0; at < content.size(); at += piece) {
                size_t n = std::min(piece, content.size() - at);
                if (write(fd, content.data() + at, n) != static_cast<ssize_t>(n)) {
                    failures[t] = "write at " + std::to_string(at);
                    break;
                }
            }
            if (close(fd) != 0 && failures[t].empty()) {
                failures[t] = "close";
            }
            if (failures[t].empty() && ReadAt(path, 0, content.size() + 1) != content) {
                failures[t] = "read back";
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_TRUE(Sandbox::ReadFile(Share("thread" + std::to_string(t) + ".bin")) == contents[t])
            << "thread " << t;
    }
}

// More threads read through the mount at once than there are links (libfuse runs up to 10
// workers, of which FUSE_MAX_LINKS get links of their own and the others share one), and the
// back end restarts in the middle of it: no read ever returns another file's bytes or another
// offset's, and once the back end serves again every thread's reads succeed again, within the
// reconnect pause's bounds.
TEST_F(FuseClientTest, ManyCallersFewerLinksAndABackEndThatRestarts) {
    constexpr int kThreads = 16;
    constexpr size_t kFileSize = 3 * FUSE_MAX_IO + 777;
    std::vector<std::string> contents;
    auto writeFiles = [&] {
        for (int t = 0; t < kThreads; ++t) {
            if (!Sandbox::WriteFile(Share("f" + std::to_string(t) + ".bin"), contents[t])) {
                return false;
            }
        }
        return true;
    };
    for (int t = 0; t < kThreads; ++t) {
        contents.push_back(RandomBytes(kFileSize, 300 + t));
    }
    ASSERT_TRUE(writeFiles());
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();

    std::atomic<bool> stop{false};
    std::atomic<int> wrongBytes{0};
    std::atomic<long> epoch{0};  // 1 once the back end serves again
    std::vector<std::atomic<long>> goodAfter(kThreads);
    std::vector<std::atomic<long>> good(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string path = InMount("f" + std::to_string(t) + ".bin");
            unsigned step = 0;
            while (!stop) {
                size_t offset = (step * 40961u + static_cast<unsigned>(t) * 4099u) % kFileSize;
                size_t length = 1 + (step * 65537u) % (2 * FUSE_MAX_IO);
                ++step;
                long seen = epoch;
                std::string got = ReadAt(path, static_cast<off_t>(offset), length);
                std::string expected = contents[t].substr(offset, length);
                if (got == expected) {
                    ++good[t];
                    if (seen == 1) {
                        ++goodAfter[t];
                    }
                } else if (got != "<error>" && !got.empty() &&
                           got != expected.substr(0, got.size())) {
                    ++wrongBytes;
                }
            }
        });
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int t = 0; t < kThreads; ++t) {
                if (good[t] < 3) {
                    return false;
                }
            }
            return true;
        },
        20000));

    // The back end goes and a new one comes, serving the same files from its own directory.
    m_android->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_android = AndroidSide::Start({"fuse"});
    ASSERT_TRUE(m_android);
    m_share = JoinPath(m_android->Dir(), STANDIN_SHARE);
    ASSERT_TRUE(writeFiles());
    epoch = 1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int t = 0; t < kThreads; ++t) {
                if (goodAfter[t] < 3) {
                    return false;
                }
            }
            return true;
        },
        (3 * FUSE_RECONNECT_PAUSE_SECONDS + 10) * 1000));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongBytes, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_GE(goodAfter[t], 3) << "thread " << t;
    }
}

// A file and a directory held open while the back end restarts: the new back end's handles
// name other files (programs open f20-f29 and a directory there), so the old descriptor's
// reads, writes and close and the old directory's listing fail instead of reaching them. Files
// opened again work, and nothing lands in another file.
TEST_F(FuseClientTest, HandlesFromBeforeABackEndRestartAreRefused) {
    constexpr size_t kFileSize = 1 << 20;
    constexpr int kFiles = 30;
    auto name = [](int i) { return std::string(i < 10 ? "f0" : "f") + std::to_string(i); };
    auto writeFiles = [&] {
        for (int i = 0; i < kFiles; ++i) {
            if (!Sandbox::WriteFile(Share(name(i)), RandomBytes(kFileSize, 700 + i))) {
                return false;
            }
        }
        return mkdir(Share("sub").c_str(), 0755) == 0 &&
               Sandbox::WriteFile(Share("sub/inner.txt"), "inner");
    };
    ASSERT_TRUE(writeFiles());
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();

    // f00-f06 open before it, so that f07's handle lies among those f20-f29 get later.
    std::vector<int> before;
    for (int i = 0; i < 7; ++i) {
        before.push_back(open(InMount(name(i)).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(before.back(), 0) << name(i) << ": " << strerror(errno);
    }
    int held = open(InMount("f07").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    char first[16];
    ASSERT_EQ(pread(held, first, sizeof(first), 0), static_cast<ssize_t>(sizeof(first)));
    DIR* heldDir = opendir(m_mount.c_str());
    ASSERT_NE(heldDir, nullptr) << strerror(errno);
    while (readdir(heldDir) != nullptr) {
    }

    m_android->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_android = AndroidSide::Start({"fuse"});
    ASSERT_TRUE(m_android);
    m_share = JoinPath(m_android->Dir(), STANDIN_SHARE);
    ASSERT_TRUE(writeFiles());

    // Other programs open other files and a directory through the new back end.
    std::vector<int> others;
    ASSERT_TRUE(WaitUntil(
        [&] {
            int fd = open(InMount(name(20)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                others.push_back(fd);
            }
            return fd >= 0;
        },
        (3 * FUSE_RECONNECT_PAUSE_SECONDS + 10) * 1000));
    for (int i = 21; i < kFiles; ++i) {
        int fd = open(InMount(name(i)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name(i) << ": " << strerror(errno);
        others.push_back(fd);
    }
    DIR* otherDir = opendir(InMount("sub").c_str());
    ASSERT_NE(otherDir, nullptr) << strerror(errno);

    // Far from what the first read brought into the page cache, so the read reaches the mount.
    constexpr off_t kFar = kFileSize / 2;
    std::string got(4096, '\0');
    errno = 0;
    ssize_t n = pread(held, &got[0], got.size(), kFar);
    EXPECT_EQ(n, -1) << "the old descriptor read " << n << " bytes";
    EXPECT_TRUE(errno == EIO || errno == ESTALE) << strerror(errno);
    const std::string mark(64, 'W');
    errno = 0;
    n = pwrite(held, mark.data(), mark.size(), kFar);
    EXPECT_EQ(n, -1) << "the old descriptor wrote " << n << " bytes";
    EXPECT_TRUE(errno == EIO || errno == ESTALE) << strerror(errno);
    close(held);  // its close must not close a descriptor of the new back end
    for (int fd : before) {
        close(fd);
    }
    rewinddir(heldDir);
    errno = 0;
    std::vector<std::string> listed;
    while (struct dirent* entry = readdir(heldDir)) {
        listed.push_back(entry->d_name);
    }
    EXPECT_TRUE(listed.empty()) << "the old directory listed " << listed.size() << " names";
    EXPECT_TRUE(errno == EIO || errno == ESTALE) << strerror(errno);
    closedir(heldDir);

    // No file of the new back end changed, and every new descriptor still reads its own file.
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(Sandbox::ReadFile(Share(name(i))) == RandomBytes(kFileSize, 700 + i))
            << name(i) << " changed";
    }
    for (size_t k = 0; k < others.size(); ++k) {
        int i = 20 + static_cast<int>(k);
        std::string bytes(4096, '\0');
        EXPECT_EQ(pread(others[k], &bytes[0], bytes.size(), kFar),
                  static_cast<ssize_t>(bytes.size()))
            << name(i) << ": " << strerror(errno);
        EXPECT_TRUE(bytes == RandomBytes(kFileSize, 700 + i).substr(kFar, bytes.size())) << name(i);
        close(others[k]);
    }
    std::vector<std::string> inner;
    while (struct dirent* entry = readdir(otherDir)) {
        inner.push_back(entry->d_name);
    }
    EXPECT_NE(std::find(inner.begin(), inner.end(), "inner.txt"), inner.end());
    closedir(otherDir);
    EXPECT_EQ(Shell("cat '" + InMount("sub/inner.txt") + "'"), "inner");
}

// A listing in which the back end adds a name with a "/" and an empty name: the kernel would
// refuse the whole listing for either, so they are left out, with a record, and the others
// are shown.
TEST_F(FuseClientTest, NamesNoDirectoryCanHoldAreLeftOutOfAListing) {
    ASSERT_TRUE(Sandbox::WriteFile(Share("a.txt"), "a"));
    ASSERT_TRUE(Sandbox::WriteFile(Share("b.txt"), "b"));
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(m_android->SetRules({"fuse badnames"}));
    int code = 0;
    std::string out = Shell("ls '" + m_mount + "/'", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(Names(out), (std::set<std::string>{"a.txt", "b.txt"})) << out;
    EXPECT_TRUE(WaitForServerRecord("left out a name no directory can hold: \"a/b\"", from, 5000));
    EXPECT_TRUE(WaitForServerRecord("left out a name no directory can hold: \"\"", from, 5000));
}

// A back end that stops answering (its process stopped): a call through the mount fails with
// EIO once no call was answered for the bound; the mount answers again once the back end
// does; stopped again, the mount is unmounted by fusermount all the same.
TEST_F(FuseClientTest, AStalledBackEndGivesEioAndLetsTheMountGo) {
    const auto kBound = std::chrono::seconds(FUSE_BACKEND_SILENCE_SECONDS);
    const auto kSlack = std::chrono::seconds(10);
    ASSERT_TRUE(Sandbox::WriteFile(Share("a.txt"), "a"));
    ASSERT_NO_FATAL_FAILURE(Mount());
    WaitForBackEnd();
    ASSERT_EQ(Shell("cat '" + InMount("a.txt") + "'"), "a");

    ASSERT_EQ(kill(m_android->Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the attribute cache
    auto start = Clock::now();
    int code = 0;
    std::string out = Shell("timeout 120 stat '" + InMount("a.txt") + "'", &code);
    auto took = Clock::now() - start;
    EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
    EXPECT_LT(took, kBound + kSlack);

    ASSERT_EQ(kill(m_android->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitUntil([&] { return Shell("cat '" + InMount("a.txt") + "'") == "a"; },
                          3 * FUSE_RECONNECT_PAUSE_SECONDS * 1000));

    ASSERT_EQ(kill(m_android->Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    start = Clock::now();
    out = Shell("timeout 120 fusermount -u '" + m_mount + "'", &code);
    took = Clock::now() - start;
    EXPECT_EQ(code, 0) << out;
    EXPECT_LT(took, kBound + kSlack);
    EXPECT_TRUE(FuseMount::WaitForUnmount(m_mount, kMountWaitMs));
    kill(m_android->Pid(), SIGCONT);
}

// Argument checks, before anything is sent (the test process never connects the client).
TEST(FuseClientArguments, MissingArgumentsAreRefusedWithTheirRecords) {
    FuseClient* c = FuseClient::GetInstance();
    struct stat st {};
    struct statvfs vfs {};
    struct fuse_file_info fi {};
    char buf[4] = {};
    struct timespec ts[2] = {};
    auto filler = [](void*, const char*, const struct stat*, off_t) { return 0; };
    struct Case {
        const char* text;
        int expected;
        std::function<int()> call;
    } cases[] = {
        {"Getattr path nullptr", -ENOENT, [&] { return c->FsGetattr(nullptr, &st); }},
        {"Getattr stbuf nullptr", -EFAULT, [&] { return c->FsGetattr("/", nullptr); }},
        {"Fgetattr fi nullptr", -EBADF, [&] { return c->FsFgetattr("/", nullptr, nullptr); }},
        {"Fgetattr stbuf nullptr", -EFAULT, [&] { return c->FsFgetattr("/", nullptr, &fi); }},
        {"Access path nullptr", -ENOENT, [&] { return c->FsAccess(nullptr, 0); }},
        {"Opendir path nullptr", -ENOENT, [&] { return c->FsOpendir(nullptr, &fi); }},
        {"opendir fi nullptr", -EPERM, [&] { return c->FsOpendir("/", nullptr); }},
        {"Readdir fi nullptr", -EBADF, [&] { return c->FsReaddir("/", buf, filler, 0, nullptr); }},
        {"Readdir fh 0", -EBADF, [&] { return c->FsReaddir("/", buf, filler, 0, &fi); }},
        {"Releasedir fi nullptr", -EBADF, [&] { return c->FsReleasedir("/", nullptr); }},
        {"Releasedir fh 0", -EBADF, [&] { return c->FsReleasedir("/", &fi); }},
        {"Statfs path nullptr", -ENOENT, [&] { return c->FsStatfs(nullptr, &vfs); }},
        {"Statfs sbuf nullptr", -EFAULT, [&] { return c->FsStatfs("/", nullptr); }},
        {"Open path nullptr", -ENOENT, [&] { return c->FsOpen(nullptr, &fi); }},
        {"Open fi nullptr", -EPERM, [&] { return c->FsOpen("/", nullptr); }},
        {"Create path nullptr", -ENOENT, [&] { return c->FsCreate(nullptr, 0644, &fi); }},
        {"Create fi nullptr", -EPERM, [&] { return c->FsCreate("/", 0644, nullptr); }},
        {"Read buf nullptr", -EFAULT, [&] { return c->FsRead("/", nullptr, 1, 0, nullptr); }},
        {"Read fi nullptr", -EBADF, [&] { return c->FsRead("/", nullptr, 0, 0, nullptr); }},
        {"Write buf nullptr", -EFAULT, [&] { return c->FsWrite("/", nullptr, 1, 0, nullptr); }},
        {"Write fi nullptr", -EBADF, [&] { return c->FsWrite("/", buf, 1, 0, nullptr); }},
        {"Flush fi nullptr", -EBADF, [&] { return c->FsFlush("/", nullptr); }},
        {"Release fi nullptr", -EBADF, [&] { return c->FsRelease("/", nullptr); }},
        {"Fsync fi nullptr", -EBADF, [&] { return c->FsFsync("/", 0, nullptr); }},
        {"Ftruncate fi nullptr", -EBADF, [&] { return c->FsFtruncate("/", 0, nullptr); }},
        {"Truncate path nullptr", -ENOENT, [&] { return c->FsTruncate(nullptr, 0); }},
        {"Utimens path nullptr", -ENOENT, [&] { return c->FsUtimens(nullptr, ts); }},
        {"Utimens timespec nullptr", -EBADF, [&] { return c->FsUtimens("/", nullptr); }},
        {"Mknod path nullptr", -ENOENT, [&] { return c->FsMknod(nullptr, 0644, 0); }},
        {"Mkdir path nullptr", -ENOENT, [&] { return c->FsMkdir(nullptr, 0755); }},
        {"Unlink path nullptr", -ENOENT, [&] { return c->FsUnlink(nullptr); }},
        {"Rmdir path nullptr", -ENOENT, [&] { return c->FsRmdir(nullptr); }},
        {"Rename path nullptr", -ENOENT, [&] { return c->FsRename("/a", nullptr); }},
    };
    EXPECT_FALSE(c->InStartWindow());
    EXPECT_EQ(c->GetStartTime(), 0);
    for (const Case& one : cases) {
        SCOPED_TRACE(one.text);
        ResetBacklog();
        EXPECT_EQ(one.call(), one.expected);
        EXPECT_TRUE(BacklogHas(std::string("E Vesk: ") + one.text));
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
