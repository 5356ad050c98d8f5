// The client base's call path: callers that read their own replies, the loss of the
// connection, receive timeouts, signals and reconnection.
#include "link/client/IService.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/CallBound.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadyChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLink.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;
using test::TempDir;
using test::TestServer;
namespace pb = Vesk::protobuf::link;
using Clock = std::chrono::steady_clock;

enum Method : uint32_t { kEcho = 1, kSleep = 2, kFail = 4, kHold = 5 };

// A proxy that records its losses and connects again to the address it knows.
class WatchedProxy : public test::TestProxy {
public:
    explicit WatchedProxy(std::string address) : m_address(std::move(address)) {}
    ~WatchedProxy() override { CloseAllChannels(); }

    int Connect() { return EstablishEventChannel(m_address, 2, AUTH_WHITELIST); }

    std::atomic<int> disconnects{0};
    std::mutex mutex;
    std::thread::id disconnectThread;

    // Waits up to a second for the count of losses to reach n.
    bool AwaitDisconnects(int n) {
        test::WaitUntil([&] { return disconnects >= n; }, 1000);
        return disconnects == n;
    }

protected:
    void OnDisconnect() override {
        std::lock_guard<std::mutex> lock(mutex);
        disconnectThread = std::this_thread::get_id();
        ++disconnects;
    }
    int Reconnect() override { return Connect(); }

private:
    std::string m_address;
};

struct ServedProxy {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "served.sock");
    TestServer server;
    WatchedProxy proxy{addr};

    ServedProxy() {
        EXPECT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
        EXPECT_EQ(proxy.Connect(), 0);
    }
};

int Sleep(IService& proxy, int ms, bool pooled) {
    pb::Void in, out;
    in.set_value(ms);
    return proxy.SyncCall(kSleep, in, &out, pooled, test::CallBound());
}

// Callers on many threads share one proxy: inline and pooled echoes, pooled sleeps of varied
// length (their replies come out of order), one-way calls, failures and one slow call among
// them; every caller gets its own reply. The slow call is held at the server until every other
// caller has its replies, however long a loaded machine takes for them.
TEST(IServiceCalls, ManyCallersMixedKinds) {
    ServedProxy link;
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    constexpr int kHoldMs = 30000;
    std::atomic<int> wrong{0};
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        pb::Void in, out;
        in.set_value(kHoldMs);
        if (link.proxy.SyncCall(kHold, in, &out, true, test::CallBound()) != 1) {
            ++wrong;
        }
        slowDone = true;
    });
    if (!test::WaitUntil([&] { return link.server.holding == 1; }, 5000)) {
        link.server.Release();
        slow.join();
        FAIL() << "the slow call did not reach the server";
    }
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int value = t * 1000 + i;
                pb::Void in, out;
                switch (i % 5) {
                    case 0:
                    case 1:
                        in.set_value(value);
                        if (link.proxy.SyncCall(kEcho, in, &out, i % 5 == 1, test::CallBound()) !=
                                0 ||
                            out.value() != value + 1) {
                            ++wrong;
                        }
                        break;
                    case 2:
                        if (Sleep(link.proxy, (t * 7 + i) % 4, true) != (t * 7 + i) % 4) {
                            ++wrong;
                        }
                        break;
                    case 3:
                        in.set_value(value);
                        if (link.proxy.AsyncCall(kEcho, in, i % 2 == 0) != 0) {
                            ++wrong;
                        }
                        break;
                    default: {
                        pb::ErrorCode code;
                        if (link.proxy.SyncCall(kFail, in, &code, false, test::CallBound()) != -7 ||
                            code.code() != -7) {
                            ++wrong;
                        }
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    // Every fast call was answered while the slow one waited.
    EXPECT_FALSE(slowDone.load());
    link.server.Release();
    slow.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(link.proxy.IsConnected());
    EXPECT_EQ(link.proxy.disconnects.load(), 0);
}

// A peer that answers one call and then goes: the reply sent before the close still reaches
// its caller, the others get -1 and find the proxy disconnected, and OnDisconnect runs once, on
// none of the callers' threads.
TEST(IServiceLoss, ServerGoneWithCallersWaiting) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "leaving.sock");
    MsgSock listener;
    ASSERT_EQ(listener.Create(0, addr, 64), 0);
    constexpr int kCallers = 4;
    std::thread peer([&] {
        auto sock = test::AcceptWhitelistPeer(listener);
        ASSERT_TRUE(sock);
        uint32_t answered = 0;
        for (int i = 0; i < kCallers; ++i) {
            int type;
            std::vector<char> payload;
            ASSERT_EQ(RecvMsg(sock.get(), &type, payload, 3), 0);
            pb::Call call;
            ASSERT_TRUE(call.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
            if (i == 0) {
                answered = call.callid();
            }
        }
        pb::Void reply;
        reply.set_value(9);
        pb::Result result;
        result.set_callid(answered);
        result.set_status(5);
        PackResponse(reply, result);
        ASSERT_EQ(SendMsg(sock.get(), MSG_RESULT, result), 0);
        sock->Close();
    });
    WatchedProxy proxy(addr);
    ASSERT_EQ(proxy.Connect(), 0);
    std::atomic<int> answered{0};
    std::atomic<int> released{0};
    std::atomic<int> connectedAfter{0};
    std::mutex idsMutex;
    std::set<std::thread::id> callerIds;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            {
                std::lock_guard<std::mutex> lock(idsMutex);
                callerIds.insert(std::this_thread::get_id());
            }
            pb::Void in, out;
            int status = proxy.SyncCall(kEcho, in, &out, false, test::CallBound());
            if (status == 5 && out.value() == 9) {
                ++answered;
            } else if (status == -1) {
                ++released;
                if (proxy.IsConnected()) {
                    ++connectedAfter;
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    peer.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(released.load(), kCallers - 1);
    EXPECT_EQ(connectedAfter.load(), 0);
    EXPECT_FALSE(proxy.IsConnected());
    ASSERT_TRUE(proxy.AwaitDisconnects(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(proxy.disconnects.load(), 1);
    std::lock_guard<std::mutex> lock(proxy.mutex);
    EXPECT_EQ(callerIds.count(proxy.disconnectThread), 0u);
    EXPECT_NE(proxy.disconnectThread, std::this_thread::get_id());
}

// Reply frames that cannot be read lose the connection: the caller is released at once, the
// proxy reads disconnected, OnDisconnect runs once.
TEST(IServiceLoss, GarbledReplyFrames) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"checksum", std::string("\0\0\0\2\2\0\1", 7)},
        {"empty frame", std::string("\0\0\0\0\2\0\2", 7)},
        {"oversize", std::string("\x7f\0\0\0\2\0\x81", 7)},
    };
    for (const Case& c : cases) {
        // The peer keeps the connection open until the test has looked (10 s at most), so a
        // caller released well before that was released by the frame, not by the peer's end.
        std::atomic<bool> looked{false};
        test::HandPlayedPeer peer([&c, &looked](MsgSock& sock) {
            sock.Send(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
            test::WaitUntil([&] { return looked.load(); }, 10000);
        });
        WatchedProxy proxy(peer.Address());
        ASSERT_EQ(proxy.Connect(), 0);
        ResetBacklog();
        pb::Void in, out;
        auto start = Clock::now();
        EXPECT_EQ(proxy.SyncCall(kEcho, in, &out, false, test::CallBound()), -1) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000)) << c.name;
        EXPECT_FALSE(proxy.IsConnected()) << c.name;
        EXPECT_TRUE(proxy.AwaitDisconnects(1)) << c.name;
        EXPECT_TRUE(BacklogHas("iservice handle response, recv msg failed")) << c.name;
        looked = true;
        peer.Join();
        EXPECT_EQ(proxy.disconnects.load(), 1) << c.name;
    }
}

// A receive timeout bounds a frame begun and not finished, never a reply that is slow to come.
TEST(IServiceTimeout, ReceiveTimeoutChannel) {
    ServedProxy link;
    link.proxy.CloseAllChannels();
    link.proxy.SetRecvTimeout(1);
    ASSERT_EQ(link.proxy.Connect(), 0);
    EXPECT_EQ(Sleep(link.proxy, 1500, false), 1500);
    EXPECT_TRUE(link.proxy.IsConnected());

    test::HandPlayedPeer peer([](MsgSock& sock) {
        std::string frame;
        pb::Result result;
        result.set_payload(std::string(100, 'x'));
        ASSERT_TRUE(EncodeFrame(MSG_RESULT, result, &frame));
        sock.Send(frame.data(), 20);  // the head and a part of the payload, never the rest
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    WatchedProxy halted(peer.Address());
    halted.SetRecvTimeout(1);
    ASSERT_EQ(halted.Connect(), 0);
    pb::Void in, out;
    auto start = Clock::now();
    EXPECT_EQ(halted.SyncCall(kEcho, in, &out, false, test::CallBound()), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2400));
    EXPECT_FALSE(halted.IsConnected());
    peer.Join();
}

// A caller's deadline ends its own wait and nobody else's, whether it held the reader role
// or waited for another reader: the other caller still gets its reply, calls made meanwhile
// are answered, the reply that comes after the deadline is dropped with a record, and the
// connection stays. A deadline that keeps moving later lets a slow reply arrive.
TEST(IServiceTimeout, ADeadlineEndsOneCallAndLeavesTheOthers) {
    constexpr int kDeadlineMs = 400;
    constexpr int kHoldMs = 30000;
    for (bool timedFirst : {true, false}) {
        SCOPED_TRACE(timedFirst ? "the timed caller reads" : "the timed caller follows");
        ResetBacklog();
        ServedProxy link;
        auto hold = [&](const IService::CallDeadline& deadline) {
            pb::Void in, out;
            in.set_value(kHoldMs);
            return link.proxy.SyncCall(kHold, in, &out, true, deadline);
        };
        Clock::time_point timedStart;
        std::function<int()> timed = [&] {
            timedStart = Clock::now();
            Clock::time_point end = timedStart + std::chrono::milliseconds(kDeadlineMs);
            return hold([end] { return end; });
        };
        std::function<int()> untimed = [&] { return hold(test::CallBound()); };
        std::future<int> first = std::async(std::launch::async, timedFirst ? timed : untimed);
        ASSERT_TRUE(test::WaitUntil([&] { return link.server.holding == 1; }, 5000));
        std::future<int> second = std::async(std::launch::async, timedFirst ? untimed : timed);
        ASSERT_TRUE(test::WaitUntil([&] { return link.server.holding == 2; }, 5000));
        std::future<int>& timedCall = timedFirst ? first : second;
        std::future<int>& untimedCall = timedFirst ? second : first;

        EXPECT_EQ(timedCall.get(), -1);
        EXPECT_LT(Clock::now() - timedStart, std::chrono::milliseconds(kDeadlineMs + 2000));
        EXPECT_TRUE(BacklogHas("gave up waiting for method id 5"));
        pb::Void in, out;
        in.set_value(41);
        Clock::time_point echoEnd = Clock::now() + std::chrono::seconds(10);
        EXPECT_EQ(link.proxy.SyncCall(kEcho, in, &out, false, [echoEnd] { return echoEnd; }), 0);
        EXPECT_EQ(out.value(), 42);
        EXPECT_EQ(untimedCall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        link.server.Release();
        EXPECT_EQ(untimedCall.get(), 1);
        // The late reply is read by whichever caller reads after it came.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                return link.proxy.SyncCall(kEcho, in, &out, false, test::CallBound()) == 0 &&
                       BacklogHas("set result for an nonexistents call");
            },
            5000));
        EXPECT_TRUE(link.proxy.IsConnected());
        EXPECT_EQ(link.proxy.disconnects.load(), 0);
    }

    ServedProxy link;
    std::atomic<bool> moving{true};
    Clock::time_point fixed = Clock::now();
    std::future<int> slow = std::async(std::launch::async, [&] {
        pb::Void in, out;
        in.set_value(1500);
        return link.proxy.SyncCall(kSleep, in, &out, true, [&] {
            return moving ? Clock::now() + std::chrono::milliseconds(200) : fixed;
        });
    });
    EXPECT_EQ(slow.get(), 1500);
}

// A deadline that turns to "now" (the clock read inside it) when its caller is told to stop
// ends the wait at its next look, whether its caller reads or follows another reader.
TEST(IServiceTimeout, ADeadlineOfNowEndsTheWait) {
    constexpr int kHoldMs = 30000;
    for (bool stoppedFirst : {true, false}) {
        SCOPED_TRACE(stoppedFirst ? "the stopped caller reads" : "the stopped caller follows");
        ServedProxy link;
        std::atomic<bool> stopped{false};
        auto hold = [&](const IService::CallDeadline& deadline) {
            pb::Void in, out;
            in.set_value(kHoldMs);
            return link.proxy.SyncCall(kHold, in, &out, true, deadline);
        };
        std::function<int()> stoppable = [&] {
            return hold(
                [&] { return stopped ? Clock::now() : Clock::now() + std::chrono::hours(24); });
        };
        std::function<int()> untimed = [&] { return hold(test::CallBound()); };
        std::future<int> first = std::async(std::launch::async, stoppedFirst ? stoppable : untimed);
        ASSERT_TRUE(test::WaitUntil([&] { return link.server.holding == 1; }, 5000));
        std::future<int> second =
            std::async(std::launch::async, stoppedFirst ? untimed : stoppable);
        ASSERT_TRUE(test::WaitUntil([&] { return link.server.holding == 2; }, 5000));
        std::future<int>& stoppedCall = stoppedFirst ? first : second;

        Clock::time_point stop = Clock::now();
        stopped = true;
        ASSERT_EQ(stoppedCall.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(stoppedCall.get(), -1);
        EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(2000));
        link.server.Release();
        EXPECT_EQ((stoppedFirst ? second : first).get(), 1);
    }
}

// A deadline at either end of the clock is a sound one for the caller that reads: at the far end
// the call waits for its reply, and once the deadline moves to the clock's very beginning the
// call gives up as at any passed deadline, within the reader's look at its deadline.
TEST(IServiceTimeout, DeadlinesAtTheEndsOfTheClock) {
    constexpr int kHoldMs = 30000;
    ServedProxy link;
    std::atomic<bool> passed{false};
    std::future<int> held = std::async(std::launch::async, [&] {
        pb::Void in, out;
        in.set_value(kHoldMs);
        return link.proxy.SyncCall(kHold, in, &out, true, [&passed] {
            return passed ? Clock::time_point::min() : Clock::time_point::max();
        });
    });
    ASSERT_TRUE(test::WaitUntil([&] { return link.server.holding == 1; }, 5000));
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    Clock::time_point moved = Clock::now();
    passed = true;
    // One look of the reader, with the margin of a loaded machine.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    std::printf("the call gave up %.2f s after its deadline moved\n",
                std::chrono::duration<double>(Clock::now() - moved).count());
    link.server.Release();
    EXPECT_EQ(held.get(), -1);
    EXPECT_TRUE(link.proxy.IsConnected());
}

void Ignore(int) {}

// Signals that interrupt a caller reading its reply are not a loss.
TEST(IServiceSignals, SignalsWhileACallerReads) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &Ignore;  // no SA_RESTART: the receive is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ServedProxy link;
    std::atomic<bool> done{false};
    std::atomic<int> status{0};
    std::thread caller([&] {
        status = Sleep(link.proxy, 400, true);
        done = true;
    });
    pthread_t handle = caller.native_handle();
    while (!done) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(status.load(), 400);
    EXPECT_TRUE(link.proxy.IsConnected());
    EXPECT_EQ(link.proxy.disconnects.load(), 0);
}

// The connection is closed and made again while a caller still reads on the old one: the old
// reader is released with -1 and the calls on the new connection are answered.
TEST(IServiceReconnect, NewConnectionWhileTheOldReaderLeaves) {
    ServedProxy link;
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> oldStatus{0};
        std::thread reader([&] { oldStatus = Sleep(link.proxy, 300, true); });
        // The old connection goes while its call is at the server.
        EXPECT_TRUE(test::WaitUntil([&] { return link.server.sleeping == round + 1; }, 5000));
        link.proxy.CloseAllChannels();
        pb::Void in, out;
        in.set_value(round);
        EXPECT_EQ(link.proxy.SyncCall(kEcho, in, &out, false, test::CallBound()), 0);  // reconnects
        EXPECT_EQ(out.value(), round + 1);
        reader.join();
        EXPECT_EQ(oldStatus.load(), -1);
    }
    EXPECT_EQ(Sleep(link.proxy, 1, true), 1);
    EXPECT_TRUE(link.proxy.IsConnected());
}

// A proxy that cannot make its link again (as a window's), connected on one thread while other
// threads call through it: their calls fail until the connect is done and never close what it
// is setting up, and the connect, once it returns, has left a link that answers.
TEST(IServiceReconnect, ARecoveryLeavesAConnectUnderWayAlone) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "connecting.sock");
    TestServer server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    constexpr int kRounds = 300;
    constexpr int kCallers = 2;
    // Bound of one checked call on a link that should answer at once.
    constexpr auto kAnswerBound = std::chrono::seconds(5);
    for (int round = 0; round < kRounds; ++round) {
        auto proxy = std::make_shared<test::TestProxy>();
        std::atomic<bool> connecting{true};
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&] {
                pb::Void in;
                while (connecting.load()) {
                    proxy->AsyncCall(kEcho, in, false);
                }
            });
        }
        int connected = proxy->EstablishEventChannel(addr, 2, AUTH_WHITELIST);
        connecting = false;
        for (auto& t : callers) {
            t.join();
        }
        ASSERT_EQ(connected, 0) << "round " << round;
        ASSERT_TRUE(proxy->IsConnected()) << "round " << round;
        // The call runs on a thread of its own: on a link left dead it might never return.
        auto answer = std::make_shared<std::promise<int>>();
        std::future<int> answered = answer->get_future();
        std::thread([proxy, answer, round] {
            pb::Void in, out;
            in.set_value(round);
            int status = proxy->SyncCall(kEcho, in, &out, false, test::CallBound());
            answer->set_value(status == 0 && out.value() == static_cast<uint32_t>(round) + 1 ? 0
                                                                                             : -1);
        }).detach();
        ASSERT_EQ(answered.wait_for(kAnswerBound), std::future_status::ready)
            << "round " << round << ": the link does not answer";
        ASSERT_EQ(answered.get(), 0) << "round " << round;
    }
}

// A server stopped (SIGSTOP) where it listens: the kernel takes the connection, and no answer
// of the handshake ever comes. A connect given an abandon flag gives up within a moment of its
// setting, and one given a time until gives up then, not at the handshake's own 10 s bound.
TEST(IServiceConnect, AHandshakeWithoutAnswerEndsAtTheAbandonAndAtUntil) {
    TempDir dir;
    const std::string path = dir / "stopped.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);  // never accepted, never answered

    // Where a bound decides, it is asserted with this much for a loaded machine.
    constexpr double kMarginSeconds = 2;
    struct Case {
        const char* name;
        double abandonAfter;  // seconds; < 0: no flag
        double until;         // seconds; < 0: none
    } cases[] = {{"abandoned", 0.3, -1}, {"until", -1, 1.0}, {"abandoned before until", 0.3, 5.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the connect's thread, which outlives the case when the connect does not end.
        auto abandon = std::make_shared<std::atomic<bool>>(false);
        auto proxy = std::make_shared<test::TestProxy>();
        Clock::time_point start = Clock::now();
        IService::Deadline until =
            c.until < 0 ? IService::Deadline::max()
                        : start + std::chrono::milliseconds(static_cast<int>(c.until * 1000));
        // On a thread of its own: a connect that does not end fails the case, not holds the test.
        const bool flagged = c.abandonAfter >= 0;
        test::DetachedCall<int> connected([proxy, abandon, path, flagged, until] {
            return proxy->EstablishEventChannel("Domain:" + path, 2, AUTH_WHITELIST,
                                                flagged ? abandon.get() : nullptr, until);
        });
        if (c.abandonAfter >= 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<int>(c.abandonAfter * 1000)));
            *abandon = true;
        }
        double bound = c.abandonAfter >= 0 ? c.abandonAfter : c.until;
        ASSERT_TRUE(connected.WaitFor((CLIENT_HANDSHAKE_SECONDS + 5) * 1000))
            << "the connect still waits";
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s: the connect gave up after %.2f s\n", c.name, took);
        EXPECT_EQ(connected.Get(), -1);
        EXPECT_FALSE(proxy->IsConnected());
        EXPECT_GE(took, bound - 0.05);
        EXPECT_LE(took, bound + kMarginSeconds);
    }
    close(listener);
}

// A proxy that counts the reconnects asked of it.
class CountingProxy : public WatchedProxy {
public:
    using WatchedProxy::WatchedProxy;
    std::atomic<int> reconnects{0};

protected:
    int Reconnect() override {
        ++reconnects;
        return WatchedProxy::Reconnect();
    }
};

// A server in a process (and session) of its own, which a test may stop (Stop); killed when
// the object goes.
struct ServerProcess {
    // SIGSTOP, and the wait (5 s at most) until every thread of the server has stopped: the
    // signal is delivered after kill returns, and a thread still running may yet answer.
    bool Stop() {
        pid_t pid = child.Pid();
        if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
            return false;
        }
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        return test::WaitUntil(
            [&tasks] {
                DIR* dir = opendir(tasks.c_str());
                if (dir == nullptr) {
                    return false;
                }
                bool all = true;
                while (dirent* entry = readdir(dir)) {
                    if (entry->d_name[0] == '.') {
                        continue;
                    }
                    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
                    std::string line;
                    std::getline(stat, line);
                    size_t close = line.rfind(')');
                    char state = close != std::string::npos && close + 2 < line.size()
                                     ? line[close + 2]
                                     : '?';
                    all = all && (state == 'T' || state == 't');
                }
                closedir(dir);
                return all;
            },
            5000);
    }

    TempDir dir;
    std::string addr = "Domain:" + (dir / "process.sock");
    test::ReadyChild child{[this](const test::ReadyChild::Ready& ready) {
        setsid();
        TestServer server;
        if (server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST) == 0) {
            ready(0);
            for (;;) {
                pause();
            }
        }
    }};
};

// Where a bound decides, it is asserted with this much for a loaded machine.
constexpr double kBoundMarginSeconds = 2;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A call given no bound is refused before anything is sent, whichever form it takes, with a
// record naming its method; the link stays and bounded calls go on.
TEST(IServiceBound, ACallWithoutABoundIsRefusedUnsent) {
    ResetBacklog();
    ServedProxy link;
    const IService::CallDeadline none;
    pb::Void in, out;
    in.set_value(3);
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {{"message", [&] { return link.proxy.SyncCall(6, in, &out, false, none); }},
                 {"bulk", [&] {
                      MessageSink sink(&out);
                      return link.proxy.SyncCall(6, MessageParams(in, in.ByteSizeLong()), &sink,
                                                 false, none);
                  }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DetachedCall<int> call(c.call);
        ASSERT_TRUE(call.WaitFor(1000)) << "the call waits";
        EXPECT_EQ(call.Get(), -1);
    }
    EXPECT_TRUE(BacklogHas("call without a bound refused, method id 6"));
    in.set_value(41);
    EXPECT_EQ(
        link.proxy.SyncCall(kEcho, in, &out, false, IService::Within(std::chrono::seconds(10))), 0);
    EXPECT_EQ(out.value(), 42u);
    EXPECT_TRUE(link.server.Journal().empty());
    EXPECT_TRUE(link.proxy.IsConnected());
}

// A bounded call to a server whose process is stopped ends at its bound, not before, and the
// link stays for the server's return.
TEST(IServiceBound, ACallToAStoppedServerEndsAtItsBound) {
    ServerProcess server;
    ASSERT_GT(server.child.Pid(), 0);
    auto proxy = std::make_shared<WatchedProxy>(server.addr);
    ASSERT_EQ(proxy->Connect(), 0);
    ASSERT_TRUE(server.Stop());
    static constexpr int kBoundMs = 1000;
    Clock::time_point start = Clock::now();
    test::DetachedCall<int> call([proxy] {
        pb::Void in, out;
        return proxy->SyncCall(kEcho, in, &out, false,
                               IService::Within(std::chrono::milliseconds(kBoundMs)));
    });
    ASSERT_TRUE(
        call.WaitFor(static_cast<int>((kBoundMs / 1000.0 + kBoundMarginSeconds) * 1000 * 5)))
        << "the call still waits";
    double took = SecondsSince(start);
    std::printf("the call to the stopped server ended after %.2f s\n", took);
    EXPECT_EQ(call.Get(), -1);
    EXPECT_GE(took, kBoundMs / 1000.0 - 0.05);
    EXPECT_LE(took, kBoundMs / 1000.0 + kBoundMarginSeconds);
    ASSERT_EQ(kill(server.child.Pid(), SIGCONT), 0);
    pb::Void in, out;
    in.set_value(1);
    EXPECT_EQ(proxy->SyncCall(kEcho, in, &out, false, IService::Within(std::chrono::seconds(10))),
              0);
    EXPECT_EQ(out.value(), 2u);
}

// A call whose frame the stopped server's socket cannot take ends at its bound, and a call
// waiting to send behind it by its own; the frame cut short costs the connection (the server would
// read the next frame as its rest), not the proxy: once the server runs again, the next call
// connects anew and is answered. A blocked send of a proxy given up (Abandon) ends at once.
TEST(IServiceBound, ACallThatCannotBeSentEndsAtItsBound) {
    static constexpr int kBoundMs = 1000;
    constexpr size_t kFrameBytes = 8 << 20;  // far more than a socket's buffers hold
    ServerProcess server;
    ASSERT_GT(server.child.Pid(), 0);
    auto proxy = std::make_shared<WatchedProxy>(server.addr);
    ASSERT_EQ(proxy->Connect(), 0);
    ASSERT_TRUE(server.Stop());
    auto big = [proxy](std::chrono::milliseconds bound) {
        pb::AuthResult in;
        in.set_authresult(std::string(kFrameBytes, 'x'));
        pb::AuthResult out;
        return proxy->SyncCall(kEcho, in, &out, false, IService::Within(bound));
    };
    Clock::time_point bigStart = Clock::now();
    test::DetachedCall<int> bigCall([big] { return big(std::chrono::milliseconds(kBoundMs)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Clock::time_point smallStart = Clock::now();
    test::DetachedCall<int> smallCall([proxy] {
        pb::Void in, out;
        return proxy->SyncCall(kEcho, in, &out, false,
                               IService::Within(std::chrono::milliseconds(kBoundMs)));
    });
    const int waitMs = static_cast<int>(kBoundMs + kBoundMarginSeconds * 1000);
    ASSERT_TRUE(bigCall.WaitFor(waitMs)) << "the call still sends";
    double bigTook = SecondsSince(bigStart);
    ASSERT_TRUE(smallCall.WaitFor(waitMs)) << "the call behind it still waits";
    double smallTook = SecondsSince(smallStart);
    std::printf("the calls ended after %.2f s and %.2f s\n", bigTook, smallTook);
    EXPECT_EQ(bigCall.Get(), -1);
    EXPECT_EQ(smallCall.Get(), -1);
    // The call behind ends at its own bound, or sooner with the connection the cut frame ends.
    EXPECT_GE(bigTook, kBoundMs / 1000.0 - 0.05);
    EXPECT_LE(smallTook, kBoundMs / 1000.0 + kBoundMarginSeconds);

    ASSERT_EQ(kill(server.child.Pid(), SIGCONT), 0);
    EXPECT_TRUE(proxy->AwaitDisconnects(1));
    pb::Void in, out;
    in.set_value(1);
    EXPECT_EQ(proxy->SyncCall(kEcho, in, &out, false, IService::Within(std::chrono::seconds(10))),
              0);
    EXPECT_EQ(out.value(), 2u);

    ASSERT_TRUE(server.Stop());
    test::DetachedCall<int> held([big] { return big(std::chrono::seconds(60)); });
    EXPECT_FALSE(held.WaitFor(300));
    Clock::time_point abandoned = Clock::now();
    proxy->Abandon();
    ASSERT_TRUE(held.WaitFor(static_cast<int>(kBoundMarginSeconds * 1000)))
        << "the send still waits after the abandon";
    std::printf("the blocked send ended %.3f s after the abandon\n", SecondsSince(abandoned));
    EXPECT_EQ(held.Get(), -1);
}

// Abandon releases at once every caller waiting on a silent server, the one that reads and the
// one waiting for its turn, whatever their bounds; after it every call, one-way call,
// reconnect and connect fails at once, and the proxy never asks to reconnect.
TEST(IServiceAbandon, ReleasesWaitingCallersAndRefusesWhatComesAfter) {
    constexpr auto kLongBound = std::chrono::seconds(60);
    for (bool stoppedProcess : {true, false}) {
        SCOPED_TRACE(stoppedProcess ? "a stopped server process" : "a server that never answers");
        ResetBacklog();
        TempDir dir;
        std::unique_ptr<ServerProcess> server;
        auto held = std::make_shared<TestServer>();
        std::string addr = "Domain:" + (dir / "held.sock");
        if (stoppedProcess) {
            server = std::make_unique<ServerProcess>();
            ASSERT_GT(server->child.Pid(), 0);
            addr = server->addr;
        } else {
            ASSERT_EQ(held->EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
        }
        auto proxy = std::make_shared<CountingProxy>(addr);
        ASSERT_EQ(proxy->Connect(), 0);
        if (stoppedProcess) {
            ASSERT_TRUE(server->Stop());
        }
        auto hold = [proxy, kLongBound] {
            pb::Void in, out;
            in.set_value(30000);
            return proxy->SyncCall(kHold, in, &out, true, IService::Within(kLongBound));
        };
        test::DetachedCall<int> reader(hold);
        if (!stoppedProcess) {
            ASSERT_TRUE(test::WaitUntil([&] { return held->holding == 1; }, 5000));
        }
        test::DetachedCall<int> follower(hold);
        if (!stoppedProcess) {
            ASSERT_TRUE(test::WaitUntil([&] { return held->holding == 2; }, 5000));
        }
        EXPECT_FALSE(reader.WaitFor(300));
        EXPECT_FALSE(follower.WaitFor(0));

        Clock::time_point abandoned = Clock::now();
        proxy->Abandon();
        ASSERT_TRUE(reader.WaitFor(static_cast<int>(kBoundMarginSeconds * 1000)));
        ASSERT_TRUE(follower.WaitFor(static_cast<int>(kBoundMarginSeconds * 1000)));
        std::printf("both callers released %.3f s after the abandon\n", SecondsSince(abandoned));
        EXPECT_EQ(reader.Get(), -1);
        EXPECT_EQ(follower.Get(), -1);

        Clock::time_point after = Clock::now();
        pb::Void in, out;
        EXPECT_EQ(proxy->SyncCall(kEcho, in, &out, false, IService::Within(kLongBound)), -1);
        EXPECT_EQ(proxy->AsyncCall(kEcho, in, false), -1);
        EXPECT_EQ(proxy->RecoverConnection(), -1);
        EXPECT_EQ(proxy->Connect(), -1);
        EXPECT_LT(SecondsSince(after), kBoundMarginSeconds);
        EXPECT_EQ(proxy->reconnects.load(), 0);
        EXPECT_FALSE(proxy->IsConnected() && !proxy->IsAbandoned());
        EXPECT_TRUE(BacklogHas("gave up its link to TestServer: call refused, method id 1"));
        EXPECT_TRUE(BacklogHas("gave up its link to TestServer: one-way call refused"));
        if (!stoppedProcess) {
            held->Release();
            EXPECT_EQ(held->Connected().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace Vesk
