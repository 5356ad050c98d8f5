#include "link/loop/MsgEventManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/MsgSock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SockPair.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the callbacks saw, in order: "read:<bytes>" for each read, "gone" for a disconnect.
struct Recorder {
    MsgEventManager* manager = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void Add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::move(entry));
        changed.notify_all();
    }
    bool WaitFor(const std::string& entry) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(
            lock, 3s, [&]() { return std::find(seen.begin(), seen.end(), entry) != seen.end(); });
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

// Reads at most 4 bytes per event, so a longer message takes several level-triggered rounds.
void OnRead(MsgSock* sock, void* arg) {
    char buf[4];
    int n = sock->Recv(buf, sizeof(buf), 0);
    static_cast<Recorder*>(arg)->Add(n > 0 ? "read:" + std::string(buf, n) : "read-end");
}

// Like the link's servers: a socket that went away is dropped from inside its own callback.
void OnGone(MsgSock* sock, void* arg) {
    auto* recorder = static_cast<Recorder*>(arg);
    recorder->manager->DelEvent(sock);
    recorder->Add("gone");
}

// The loops' wait: long, so that a stop that wakes a loop at once is told from one that waits
// the loop out even on a busy machine (the bounds below are half of it).
constexpr int kWaitMs = 5000;

// A manager with one connected socket pair: `peer` is the far end of `sock`. Run by one
// thread, or shared by three (the parameter).
class EventLoopTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(sock);
        ASSERT_EQ(manager.Create(64, kWaitMs), 0);
        if (GetParam()) {
            ASSERT_EQ(manager.Share(nullptr, nullptr, nullptr), 0);
        }
        recorder.manager = &manager;
    }
    void TearDown() override { StopLoop(); }

    int Threads() const { return GetParam() ? 3 : 1; }
    // Runs the loop on Threads() threads; each stores its CPU time once it has left.
    void StartLoop() {
        manager.Start();
        cpuMs.assign(static_cast<size_t>(Threads()), 0);
        for (int i = 0; i < Threads(); ++i) {
            loops.emplace_back([this, i]() {
                manager.Run();
                timespec cpu{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
                cpuMs[static_cast<size_t>(i)] = cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000;
            });
        }
    }
    void StopLoop() {
        manager.Stop();
        for (auto& loop : loops) {
            loop.join();
        }
        loops.clear();
    }
    void Send(const std::string& text) {
        ASSERT_EQ(peer.Send(text.data(), text.size()), static_cast<int>(text.size()));
    }
    // The bytes of every read, in order, and whether "gone" came last and only once.
    void ExpectReadsThenGone(const std::string& data) {
        std::vector<std::string> seen = recorder.Seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "gone");
        std::string got;
        for (size_t i = 0; i + 1 < seen.size(); ++i) {
            ASSERT_EQ(seen[i].rfind("read:", 0), 0u) << seen[i];
            got += seen[i].substr(5);
        }
        EXPECT_EQ(got, data);
    }

    test::SockPair pair;
    MsgSock& peer = pair.client;
    std::unique_ptr<MsgSock>& sock = pair.accepted;
    MsgEventManager manager;
    Recorder recorder;
    std::vector<std::thread> loops;
    std::vector<long> cpuMs;
};

INSTANTIATE_TEST_SUITE_P(OneOrShared, EventLoopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "OneThread";
                         });

TEST_P(EventLoopTest, ReadThenDisconnect) {
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_READ, OnRead, &recorder), 0);
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_DISCONNECT, OnGone, &recorder), 0);
    StartLoop();
    Send("ping");
    ASSERT_TRUE(recorder.WaitFor("read:ping"));
    peer.Close();
    ASSERT_TRUE(recorder.WaitFor("gone"));
    StopLoop();
    ExpectReadsThenGone("ping");
}

// The peer sends and closes before the loop ever waits: one wait reports the data together
// with the hang-up. Every byte still reaches the reader (over several rounds), then the
// disconnect runs once.
TEST_P(EventLoopTest, LastMessageBeforeCloseArrivesThenDisconnect) {
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_READ, OnRead, &recorder), 0);
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_DISCONNECT, OnGone, &recorder), 0);
    Send("0123456789");
    peer.Close();
    StartLoop();
    ASSERT_TRUE(recorder.WaitFor("gone"));
    StopLoop();
    ExpectReadsThenGone("0123456789");
}

// Without a read callback, data neither wakes anybody nor holds back the disconnect.
TEST_P(EventLoopTest, DisconnectOnlySocketIgnoresDataAndSeesClose) {
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_DISCONNECT, OnGone, &recorder), 0);
    StartLoop();
    Send("unread");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(recorder.Seen().empty());
    peer.Close();
    ASSERT_TRUE(recorder.WaitFor("gone"));
    StopLoop();
    EXPECT_EQ(recorder.Seen(), std::vector<std::string>{"gone"});
}

// Stop wakes an idle loop through the eventfd instead of waiting out the loop's wait. The
// count that Stop leaves behind must neither be taken for a socket nor make a restarted loop
// spin, and the restarted loop still serves its sockets.
TEST_P(EventLoopTest, StopWakesIdleLoopAndLoopRunsAgain) {
    ASSERT_EQ(manager.AddEvent(sock.get(), EVENT_READ, OnRead, &recorder), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StartLoop();
        std::string text = "r" + std::to_string(round);
        Send(text);
        ASSERT_TRUE(recorder.WaitFor("read:" + text));
        std::this_thread::sleep_for(200ms);
        auto start = Clock::now();
        StopLoop();
        EXPECT_LT(MsSince(start), kWaitMs / 2);
        // An idle loop sleeps in its wait: far less than the 200 ms idle time on the CPU.
        for (long ms : cpuMs) {
            EXPECT_LT(ms, 50);
        }
    }
}

// A shared loop: the thread whose event brought work gives up the lead and does the work while
// another thread handles what comes meanwhile; callbacks never run side by side, and Stop
// ends every thread, also those that never led.
TEST(SharedEventLoop, AnotherThreadLeadsWhileTheLeaderWorks) {
    struct Shared {
        MsgEventManager manager;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> seen;
        int inCallback = 0;
        int mostInCallback = 0;
        bool workQueued = false;
        bool working = false;
        bool released = false;
        std::thread::id worker;

        void Add(const std::string& entry) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(entry);
            changed.notify_all();
        }
        bool WaitFor(const std::string& entry) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(
                lock, 3s, [&] { return std::find(seen.begin(), seen.end(), entry) != seen.end(); });
        }
    } shared;
    // Socket A's bytes ask for work; socket B's only record who read them.
    EventCallback onRead = [](MsgSock* sock, void* arg) {
        auto* s = static_cast<Shared*>(arg);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->mostInCallback = std::max(s->mostInCallback, ++s->inCallback);
        }
        char buf[16];
        int n = sock->RecvNoWait(buf, sizeof(buf));
        std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        std::this_thread::sleep_for(5ms);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            --s->inCallback;
            if (text == "work") {
                s->workQueued = true;
            }
            if (text == "other" && std::this_thread::get_id() == s->worker) {
                text = "other on the working thread";
            }
        }
        s->Add("read:" + text);
    };
    WorkCallback hasWork = [](void* arg) {
        auto* s = static_cast<Shared*>(arg);
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->workQueued;
    };
    AfterCallback work = [](void* arg) {
        auto* s = static_cast<Shared*>(arg);
        std::unique_lock<std::mutex> lock(s->mutex);
        if (!s->workQueued) {
            return;
        }
        s->workQueued = false;
        s->working = true;
        s->worker = std::this_thread::get_id();
        s->changed.notify_all();
        s->changed.wait(lock, [s] { return s->released; });
        s->working = false;
    };
    test::SockPair a, b;
    ASSERT_EQ(shared.manager.Create(64, kWaitMs), 0);
    ASSERT_EQ(shared.manager.Share(work, hasWork, &shared), 0);
    ASSERT_EQ(shared.manager.AddEvent(a.accepted.get(), EVENT_READ, onRead, &shared), 0);
    ASSERT_EQ(shared.manager.AddEvent(b.accepted.get(), EVENT_READ, onRead, &shared), 0);
    shared.manager.Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&shared] { shared.manager.Run(); });
    }
    ASSERT_EQ(a.client.Send("work", 4), 4);
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        ASSERT_TRUE(shared.changed.wait_for(lock, 3s, [&] { return shared.working; }));
    }
    // The worker is busy: another thread reads B, several times over.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(b.client.Send("other", 5), 5);
        ASSERT_TRUE(shared.WaitFor("read:other"));
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.seen.clear();
    }
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.released = true;
    }
    shared.changed.notify_all();
    auto start = Clock::now();
    shared.manager.Stop();
    EXPECT_LT(MsSince(start), kWaitMs / 2);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.mostInCallback, 1);
}

// While one thread leads, each WakeFollower has one waiting thread do the work; the leader
// goes on reading.
TEST(SharedEventLoop, WakeFollowerHandsWorkToAWaitingThread) {
    struct Shared {
        MsgEventManager manager;
        std::atomic<int> works{0};
        std::atomic<int> reads{0};
    } shared;
    AfterCallback work = [](void* arg) { ++static_cast<Shared*>(arg)->works; };
    WorkCallback none = [](void*) { return false; };
    EventCallback onRead = [](MsgSock* sock, void* arg) {
        char buf[16];
        if (sock->RecvNoWait(buf, sizeof(buf)) > 0) {
            ++static_cast<Shared*>(arg)->reads;
        }
    };
    test::SockPair pair;
    ASSERT_EQ(shared.manager.Create(64, 500), 0);
    ASSERT_EQ(shared.manager.Share(work, none, &shared), 0);
    ASSERT_EQ(shared.manager.AddEvent(pair.accepted.get(), EVENT_READ, onRead, &shared), 0);
    shared.manager.Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&shared] { shared.manager.Run(); });
    }
    ASSERT_EQ(pair.client.Send("a", 1), 1);
    ASSERT_TRUE(test::WaitUntil([&] { return shared.reads == 1; }, 3000));
    shared.manager.WakeFollower();
    shared.manager.WakeFollower();
    EXPECT_TRUE(test::WaitUntil([&] { return shared.works == 2; }, 3000));
    ASSERT_EQ(pair.client.Send("b", 1), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return shared.reads == 2; }, 3000));
    shared.manager.Stop();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.works, 2);
}

// "At once" is told from a wait for the loop by the loop's own wait, which is long: a Stop that
// waited for a loop never entered would take that wait or for ever, and a Run entered after the
// Stop that missed its wake would take that wait; on a busy machine the at-once roads take far
// less than half of it.
TEST(EventLoop, StopWithoutRunReturnsAtOnce) {
    struct Case {
        const char* name;
        bool create;
        bool start;
    } cases[] = {{"constructed", false, false}, {"created", true, false}, {"started", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgEventManager manager;
        if (c.create) {
            ASSERT_EQ(manager.Create(64, kWaitMs), 0);
        }
        if (c.start) {
            manager.Start();
        }
        std::atomic<long> stopMs{-1};
        test::BorrowingCall<void> stopped("the stop", kWaitMs * 4, [&manager, &stopMs]() {
            auto start = Clock::now();
            manager.Stop();
            stopMs = MsSince(start);
        });
        if (!stopped.WaitFor(kWaitMs * 2)) {
            ADD_FAILURE() << "Stop waits for a loop that was never entered";
            manager.Run();  // lets the hanging Stop return
            continue;
        }
        EXPECT_LT(stopMs.load(), kWaitMs / 2);
        if (c.start) {
            // A Run entered after that Stop leaves after its first wait, woken by the eventfd.
            auto start = Clock::now();
            manager.Run();
            EXPECT_LT(MsSince(start), kWaitMs / 2);
        }
    }
}

TEST(EventLoop, KindOutsideRangeIsRefused) {
    test::TempDir dir;
    MsgSock server;
    ASSERT_EQ(server.Create(0, "Domain:" + (dir / "k.sock"), 64), 0);
    MsgEventManager manager;
    ASSERT_EQ(manager.Create(64, 500), 0);
    for (int kind : {-1, 4, 100}) {
        test::ResetBacklog();
        EXPECT_EQ(manager.AddEvent(&server, kind, OnRead, nullptr), -1) << kind;
        EXPECT_TRUE(test::BacklogHas("add event bad kind: " + std::to_string(kind))) << kind;
    }
    // Nothing was registered by the refused calls: the first good one is still an add.
    EXPECT_EQ(manager.AddEvent(&server, EVENT_ACCEPT, OnRead, nullptr), 0);
}

std::set<int> OpenFds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return fds;
    }
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d)) {
            fds.insert(fd);
        }
    }
    closedir(d);
    return fds;
}

TEST(EventLoop, DescriptorsAreCloseOnExec) {
    std::set<int> before = OpenFds();
    MsgEventManager manager;
    ASSERT_EQ(manager.Create(64, 500), 0);
    std::set<int> after = OpenFds();
    int made = 0;
    for (int fd : after) {
        if (before.count(fd) == 0) {
            ++made;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        }
    }
    EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace Vesk
