#include "link/server/Service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/CallBound.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/ReadyChild.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/SilentFlood.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLink.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using test::BacklogHas;
using test::ReadyChild;
using test::ResetBacklog;
using test::TempDir;
using test::TestProxy;
using test::TestServer;
using test::WaitUntil;
namespace pb = Vesk::protobuf::link;

struct Served {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "server.sock");
    TestServer server;
    Served(AuthType auth = AUTH_WHITELIST) {
        EXPECT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, auth), 0);
    }
};

// Reads until n bytes or the end of the stream.
Bytes ReadBytes(MsgSock& sock, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        int r = sock.Recv(out.data() + got, static_cast<unsigned int>(n - got), 5);
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

Bytes Concat(Bytes a, const std::string& text, Bytes b = {}) {
    a.insert(a.end(), text.begin(), text.end());
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<MsgSock> RawClient(const std::string& addr) {
    auto sock = std::make_unique<MsgSock>();
    EXPECT_EQ(sock->Create(1, addr, 64), 0);
    EXPECT_EQ(sock->Connect(1), 0);
    return sock;
}

void SendHandshake(MsgSock& sock, const std::string& mode, const std::string& name) {
    pb::Handshake hs;
    hs.set_connectionmode(mode);
    hs.set_clientname(name);
    ASSERT_EQ(SendMsg(&sock, MSG_HANDSHAKE, hs), 0);
}

// A new client still gets through to the server and has a call answered.
void ExpectServes(const std::string& addr, bool runInPool) {
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
    pb::Void in, out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, runInPool, test::CallBound()), 0);
}

TEST(ServiceHandshake, WhitelistGoldenBytes) {
    Served s;
    auto ok = RawClient(s.addr);
    SendHandshake(*ok, EVENT_CONNECTION, "raw");
    EXPECT_EQ(ReadBytes(*ok, 24),
              Concat({0, 0, 0, 0x0D, 3, 0, 0x10, 0x0A, 0x0B}, "AuthSuccess", {0, 0, 0, 0}));

    s.server.admit = false;
    auto refused = RawClient(s.addr);
    SendHandshake(*refused, EVENT_CONNECTION, "raw");
    // The answer, then the end of the stream instead of the confirmation.
    EXPECT_EQ(ReadBytes(*refused, 64), Concat({0, 0, 0, 0x0A, 3, 0, 0x0D, 0x0A, 0x08}, "AuthFail"));
}

TEST(ServiceHandshake, ModeRouting) {
    Served s;
    auto bad = RawClient(s.addr);
    SendHandshake(*bad, "vesk-nothing:", "raw");
    EXPECT_EQ(ReadBytes(*bad, 64).size(), 20u);  // AuthSuccess frame, then closed

    auto inner = RawClient(s.addr);
    SendHandshake(*inner, "xx" + READ_CONNECTION + "yy", "raw");
    EXPECT_EQ(ReadBytes(*inner, 24).size(), 24u);
    WaitUntil([&] { return s.server.writeStreams != 0; }, 1000);
    EXPECT_EQ(s.server.writeStreams, 1);
}

// An untrusted peer cannot hold the loop: silence, a trickle and an oversized frame are all
// ended within the handshake deadline, and other clients are served afterwards.
TEST(ServiceHandshake, UntrustedPeersAreBounded) {
    Served s;
    auto silent = RawClient(s.addr);
    auto start = Clock::now();
    EXPECT_EQ(ReadBytes(*silent, 1).size(), 0u);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::milliseconds(4500));

    auto trickle = RawClient(s.addr);
    start = Clock::now();
    std::thread dripper([&] {
        const char head[7] = {0, 0, 0, 30, 3, 0, 33};
        for (char c : head) {
            if (trickle->Send(&c, 1) != 1) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
        }
    });
    char byte;
    EXPECT_EQ(trickle->Recv(&byte, 1, 10), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
    dripper.join();

    auto big = RawClient(s.addr);
    const unsigned char head[7] = {0, 0, 0x10, 0x01, 3, 0, 0x14};  // 4097 bytes
    ASSERT_EQ(big->Send(reinterpret_cast<const char*>(head), 7), 7);
    start = Clock::now();
    EXPECT_EQ(big->Recv(&byte, 1, 5), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

    ExpectServes(s.addr, false);
}

// Milliseconds a new client takes to connect and have one call answered.
// How long another client may take to be served while one peer keeps the server busy with
// calls: a busy loop shares its time, a blocked one would take until the peer gave up.
constexpr long kBusyServeMs = 2000;

long MsToServe(const std::string& addr) {
    auto start = Clock::now();
    ExpectServes(addr, false);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An event connection made by hand, its handshake answer read.
std::unique_ptr<MsgSock> RawEventClient(const std::string& addr, const std::string& name) {
    auto raw = RawClient(addr);
    SendHandshake(*raw, EVENT_CONNECTION, name);
    EXPECT_EQ(ReadBytes(*raw, 24).size(), 24u);
    return raw;
}

std::string CallFrame(uint32_t callId, uint32_t method) {
    pb::Call call;
    call.set_callid(callId);
    call.set_methodid(method);
    std::string frame;
    EXPECT_TRUE(EncodeFrame(MSG_SYNC_CALL, call, &frame));
    return frame;
}

bool Gone(TestServer& server, const std::string& name) {
    std::vector<std::string> gone = server.Disconnected();
    return std::find(gone.begin(), gone.end(), name) != gone.end();
}

// Whether the server closes the connection within ms (reading and dropping what it sent).
bool ClosedWithin(MsgSock& sock, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until) {
        int n = sock.Recv(buf, sizeof(buf), 1);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

// Hundreds of connections of another user that never send a byte: the user's connections are
// capped (by its share of the connections, which binds before its handshakes under way do) and
// the loop waits for none of them, so the server's own user gets through.
TEST(ServiceHostilePeers, SilentFloodOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string path = dir / "flooded.sock";
    TestServer server;
    ASSERT_EQ(server.EstablishEventServer("Domain:" + path, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    ResetBacklog();
    test::SilentFlood flood(path, 65534, 300);
    ASSERT_GT(flood.Made(), MAX_PENDING_HANDSHAKES_PER_USER);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(MsToServe("Domain:" + path), 1000);
    }
    EXPECT_TRUE(BacklogHas("too many connections, peer uid: 65534"));
}

// A frame that stops halfway and a head announcing the largest payload: neither holds up the
// loop or grows the server before its bytes come, and both connections go at the frame deadline.
TEST(ServiceHostilePeers, StalledAndHugeFramesCostNeitherTimeNorMemory) {
    Served s;
    long rssBefore = test::ResidentKiB();
    auto stalled = RawEventClient(s.addr, "staller");
    const unsigned char head100[7] = {0, 0, 0, 100, 0, 0, 100};
    ASSERT_EQ(stalled->Send(reinterpret_cast<const char*>(head100), 7), 7);
    ASSERT_EQ(stalled->Send("0123456789", 10), 10);
    auto huge = RawEventClient(s.addr, "announcer");
    const unsigned char headMax[7] = {0x10, 0, 0, 0, 0, 0, 0x10};
    ASSERT_EQ(huge->Send(reinterpret_cast<const char*>(headMax), 7), 7);
    ASSERT_EQ(huge->Send("0123456789", 10), 10);
    auto sent = Clock::now();

    EXPECT_LT(MsToServe(s.addr), 1000);
    EXPECT_LT(test::ResidentKiB() - rssBefore, 16 * 1024);
    EXPECT_TRUE(ClosedWithin(*stalled, (FRAME_ASSEMBLY_SECONDS + 2) * 1000));
    EXPECT_TRUE(ClosedWithin(*huge, 1000));
    EXPECT_GE(Clock::now() - sent, std::chrono::seconds(FRAME_ASSEMBLY_SECONDS));
    WaitUntil([&] { return Gone(s.server, "announcer"); }, 2000);
    EXPECT_TRUE(Gone(s.server, "staller"));
    EXPECT_TRUE(Gone(s.server, "announcer"));
}

// Connections that end give back all that was counted for them, however they end: after a
// call, halfway through a large frame, or with thousands of replies never read. With no peer,
// nothing is counted, so a frame above the whole bound is still taken afterwards.
TEST(ServiceHostilePeers, EndedConnectionsGiveBackAllTheyHeld) {
    Served s;
    std::string replies;
    for (uint32_t id = 1; id <= 20000; ++id) {
        replies += CallFrame(id, 1);
    }
    std::string large = CallFrame(1, 1);
    large.resize(3 << 20, 'x');  // a head and part of a 3 MiB frame
    const unsigned char largeHead[7] = {0, 0x30, 0, 0, 0, 0, 0x30};
    large.replace(0, 7, reinterpret_cast<const char*>(largeHead), 7);
    struct Case {
        const char* name;
        std::string bytes;
        int repeat;
    } cases[] = {
        {"caller", CallFrame(1, 1), 200},
        {"halfway", large, 3},
        {"nonreader", replies, 2},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.repeat; ++i) {
            std::string name = c.name + std::to_string(i);
            auto client = RawEventClient(s.addr, name);
            ASSERT_EQ(client->Send(c.bytes.data(), static_cast<unsigned>(c.bytes.size())),
                      static_cast<int>(c.bytes.size()));
            if (i == 0) {
                EXPECT_TRUE(WaitUntil([&] { return s.server.HeldForPeers() > 0; }, 2000) ||
                            c.bytes.size() < FrameAssembler::kKeepCapacity)
                    << name;
            }
            client->Close();
            ASSERT_TRUE(WaitUntil([&] { return Gone(s.server, name); }, 5000)) << name;
        }
        EXPECT_EQ(s.server.HeldForPeers(), 0u) << c.name;
    }
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    pb::Void in, out;
    in.set_value(41);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);
}

// A frame that keeps arriving, however long it takes in all, is taken: here a call in eight
// pieces a second apart, beyond the frame deadline in all.
TEST(ServiceHostilePeers, SlowButSteadyFrameIsTaken) {
    Served s;
    auto slow = RawEventClient(s.addr, "steady");
    pb::Void in;
    in.set_value(6);
    pb::Call call;
    call.set_callid(9);
    call.set_methodid(1);
    call.set_params(in.SerializeAsString());
    std::string frame;
    ASSERT_TRUE(EncodeFrame(MSG_SYNC_CALL, call, &frame));
    const size_t pieces = 8;
    const size_t piece = (frame.size() + pieces - 1) / pieces;
    auto start = Clock::now();
    for (size_t at = 0; at < frame.size(); at += piece) {
        if (at > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        size_t n = std::min(piece, frame.size() - at);
        ASSERT_EQ(slow->Send(frame.data() + at, static_cast<unsigned>(n)), static_cast<int>(n));
    }
    ASSERT_GT(Clock::now() - start, std::chrono::seconds(FRAME_ASSEMBLY_SECONDS));
    int type = 0;
    std::vector<char> payload;
    ASSERT_EQ(RecvMsg(slow.get(), &type, payload, 5), 0);
    pb::Result result;
    ASSERT_TRUE(result.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_EQ(result.callid(), 9u);
    EXPECT_FALSE(Gone(s.server, "steady"));
}

// The rest of a frame that came while the server's loop was busy (a call run on the loop longer
// than the assembly limit) waits in the socket: the loop's own delay is not the sender's, and
// the frame is taken.
TEST(ServiceHostilePeers, AFrameIsNotBlamedForTheLoopsOwnDelay) {
    Served s;
    auto sender = RawEventClient(s.addr, "sender");
    auto busy = RawEventClient(s.addr, "busy");
    std::string frame = CallFrame(9, 1);
    const size_t half = frame.size() / 2;
    ASSERT_EQ(sender->Send(frame.data(), static_cast<unsigned>(half)), static_cast<int>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the loop takes the first half
    // A sleep of the assembly limit and a second, run on the loop.
    pb::Void in;
    in.set_value((FRAME_ASSEMBLY_SECONDS + 1) * 1000);
    pb::Call call;
    call.set_callid(1);
    call.set_methodid(2);
    call.set_params(in.SerializeAsString());
    std::string sleep;
    ASSERT_TRUE(EncodeFrame(MSG_SYNC_CALL, call, &sleep));
    ASSERT_EQ(busy->Send(sleep.data(), static_cast<unsigned>(sleep.size())),
              static_cast<int>(sleep.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sender->Send(frame.data() + half, static_cast<unsigned>(frame.size() - half)),
              static_cast<int>(frame.size() - half));
    int type = 0;
    std::vector<char> payload;
    ASSERT_EQ(RecvMsg(sender.get(), &type, payload, FRAME_ASSEMBLY_SECONDS + 10), 0);
    pb::Result result;
    ASSERT_TRUE(result.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_EQ(result.callid(), 9u);
    EXPECT_FALSE(Gone(s.server, "sender"));
}

// A client that reads its replies late still gets every one, in order.
TEST(ServiceHostilePeers, SlowReaderGetsEveryReply) {
    Served s;
    auto slow = RawEventClient(s.addr, "slow");
    const uint32_t calls = 3000;
    std::string frames;
    for (uint32_t id = 1; id <= calls; ++id) {
        frames += CallFrame(id, 1);
    }
    ASSERT_EQ(slow->Send(frames.data(), static_cast<unsigned>(frames.size())),
              static_cast<int>(frames.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(MsToServe(s.addr), kBusyServeMs);
    for (uint32_t id = 1; id <= calls; ++id) {
        int type = 0;
        std::vector<char> payload;
        ASSERT_EQ(RecvMsg(slow.get(), &type, payload, 0), 0) << id;
        pb::Result result;
        ASSERT_TRUE(result.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
        ASSERT_EQ(result.callid(), id);
    }
}

// A client that reads all the while is not dropped when its replies wait for the server's own
// loop: a call run on the loop holds it past SEND_STALL_SECONDS (as a busy machine may), the
// reader empties its socket meanwhile, and it still gets every reply afterwards.
TEST(ServiceHostilePeers, ReaderIsNotBlamedForTheLoopsOwnDelay) {
    Served s;
    auto reader = RawEventClient(s.addr, "reader");
    // More replies than the socket holds, so that some wait in the server.
    const uint32_t calls = 40000;
    std::string frames;
    for (uint32_t id = 1; id <= calls; ++id) {
        frames += CallFrame(id, 1);
    }
    ASSERT_EQ(reader->Send(frames.data(), static_cast<unsigned>(frames.size())),
              static_cast<int>(frames.size()));
    TestProxy busy;
    ASSERT_EQ(busy.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    const uint32_t holdMs = (SEND_STALL_SECONDS + 2) * 1000;
    std::thread hold([&] {
        pb::Void in, none;
        in.set_value(holdMs);
        EXPECT_EQ(busy.SyncCall(2, in, &none, false, test::CallBound()), static_cast<int>(holdMs));
    });
    ASSERT_TRUE(WaitUntil([&] { return s.server.sleepingNow.load() == 1; }, 10000));
    uint32_t got = 0;
    for (; got < calls; ++got) {
        int type = 0;
        std::vector<char> payload;
        if (RecvMsg(reader.get(), &type, payload, 0) != 0) {
            break;
        }
    }
    hold.join();
    EXPECT_EQ(got, calls);
    EXPECT_FALSE(Gone(s.server, "reader"));
}

// A client that sends calls and never reads a reply is dropped once its replies make no
// progress or fill its queue, whichever comes first; other clients are served all the while.
// (A slow client that does read keeps every reply: SlowReaderGetsEveryReply.)
TEST(ServiceHostilePeers, NonReadingClientIsDropped) {
    Served s;
    auto hog = RawEventClient(s.addr, "hog");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::string frames;
        for (uint32_t id = 1; id <= 1000; ++id) {
            frames += CallFrame(id, 1);
        }
        while (!stop && hog->Send(frames.data(), static_cast<unsigned>(frames.size())) > 0) {
        }
    });
    auto start = Clock::now();
    while (!Gone(s.server, "hog") &&
           Clock::now() - start < std::chrono::seconds(SEND_STALL_SECONDS + 5)) {
        EXPECT_LT(MsToServe(s.addr), kBusyServeMs);
    }
    EXPECT_TRUE(Gone(s.server, "hog"));
    stop = true;
    hog->Close();
    sender.join();
}

// One connection floods the pool with 120 calls of 4 MiB whose handlers wait: the server takes
// what its limits allow and refuses the rest at once (status -1), and another client's pooled
// call is answered within 1 s all the while, on the worker the flood may not take. Resident
// memory grows by the per-connection byte limit, the frames in assembly and this test's own
// client frames: below 128 MiB (about 95 MiB measured; 526 MiB when every call was queued).
TEST(ServiceHostilePeers, PooledFloodFromOneConnectionIsBounded) {
    Served s;
    long rssBefore = test::ResidentKiB();
    ResetBacklog();
    auto flood = RawEventClient(s.addr, "flood");
    const uint32_t calls = 120;
    std::thread sender([&] {
        pb::Void hold;
        // ms the handler waits unless released: beyond the whole test, since sending 480 MiB
        // took more than 20 s on a loaded machine and held calls must not answer by themselves.
        hold.set_value(120000);
        std::string params = hold.SerializeAsString();
        params += "\x7a";                              // unknown field 15, bytes
        params += std::string("\x80\x80\x80\x02", 4);  // 4 MiB
        params += std::string(4u << 20, 'f');
        for (uint32_t id = 1; id <= calls; ++id) {
            pb::Call call;
            call.set_callid(id);
            call.set_methodid(5);
            call.set_params(params);
            call.set_runinpool(true);
            std::string frame;
            ASSERT_TRUE(EncodeFrame(MSG_SYNC_CALL, call, &frame));
            ASSERT_EQ(flood->Send(frame.data(), static_cast<unsigned>(frame.size())),
                      static_cast<int>(frame.size()));
        }
    });
    std::set<uint32_t> refused, answered;
    // Reads replies into `into`, each with `status`, until every call has one or ms have passed.
    auto readReplies = [&](std::set<uint32_t>& into, int32_t status, int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (refused.size() + answered.size() < calls && Clock::now() < until) {
            int type = 0;
            std::vector<char> payload;
            if (RecvMsg(flood.get(), &type, payload, 1) != 0) {
                continue;
            }
            pb::Result result;
            ASSERT_TRUE(result.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
            EXPECT_EQ(result.status(), status);
            into.insert(result.callid());
        }
    };
    sender.join();
    readReplies(refused, -1, 3000);
    EXPECT_TRUE(WaitUntil([&] { return s.server.holding >= 3; }, 5000));
    EXPECT_GE(refused.size(), calls - MAX_POOLED_BYTES_PER_CONNECTION / (4u << 20));
    EXPECT_LT(refused.size(), calls);
    EXPECT_TRUE(BacklogHas("pooled call refused, id=5 client:flood"));
    if (!test::kThreadSanitizer) {
        EXPECT_LT(test::ResidentKiB() - rssBefore, 128 * 1024);
    }

    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        ExpectServes(s.addr, true);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    }
    // Released, the calls taken all run and answer; the connection is still served.
    s.server.Release();
    readReplies(answered, 1, 10000);
    EXPECT_EQ(refused.size() + answered.size(), calls);
    EXPECT_FALSE(Gone(s.server, "flood"));
}

// The frames of count one-way pooled calls of method 6 (journal), with the values 1..count.
std::string OneWayJournalFrames(uint32_t count) {
    std::string frames;
    for (uint32_t id = 1; id <= count; ++id) {
        pb::Void value;
        value.set_value(id);
        pb::Call call;
        call.set_callid(0);
        call.set_methodid(6);
        call.set_params(value.SerializeAsString());
        call.set_runinpool(true);
        std::string frame;
        EXPECT_TRUE(EncodeFrame(MSG_ASYNC_CALL, call, &frame));
        frames += frame;
    }
    return frames;
}

// Whether the journal holds 1..count, each once, in the order sent save for calls that started
// side by side on the pool's workers.
void ExpectEveryCallInOrder(const std::vector<uint32_t>& journal, uint32_t count) {
    ASSERT_EQ(journal.size(), count);
    std::vector<uint32_t> sorted = journal;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(sorted[i], i + 1);
        EXPECT_LT(std::abs(static_cast<int>(journal[i]) - static_cast<int>(i + 1)), 4)
            << "position " << i;
    }
}

// One connection sends 200 one-way pooled calls to a slow handler in one burst: past the
// pool's limit for a connection the server reads that connection no further instead of
// dropping a call, so every call runs, in the order sent; the calls pooled stay within the
// limit (plus another client's two: a call's answer goes out before its place in the pool is
// given back, so the other client's next call may be counted beside its last), and that other
// client is answered within 1 s meanwhile.
TEST(ServiceHostilePeers, OneWayCallsBeyondThePoolsLimitWaitAndAllRun) {
    Served s;
    s.server.journalDelayMs = 20;
    ResetBacklog();
    auto burst = RawEventClient(s.addr, "burst");
    const uint32_t calls = 200;
    std::string frames = OneWayJournalFrames(calls);
    ASSERT_EQ(burst->Send(frames.data(), static_cast<unsigned>(frames.size())),
              static_cast<int>(frames.size()));
    TestProxy other;
    ASSERT_EQ(other.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    int mostPooled = 0;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (s.server.Journal().size() < calls && Clock::now() < until) {
        mostPooled = std::max(mostPooled, s.server.PooledCalls());
        pb::Void in, out;
        auto start = Clock::now();
        EXPECT_EQ(other.SyncCall(1, in, &out, true, test::CallBound()), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    }
    ExpectEveryCallInOrder(s.server.Journal(), calls);
    EXPECT_GE(mostPooled, MAX_POOLED_CALLS_PER_CONNECTION / 2);
    EXPECT_LE(mostPooled, MAX_POOLED_CALLS_PER_CONNECTION + 2);
    EXPECT_FALSE(BacklogHas("pooled call refused"));
    EXPECT_FALSE(Gone(s.server, "burst"));
}

// Another local user floods the pool with one-way calls on 6 connections, more than the
// server's limit: it takes no more than what the server's own user and the Android side's
// system processes leave it, and every pooled call of the server's own user meanwhile is
// taken and answered, none refused.
TEST(ServiceHostilePeers, OneClassFloodingThePoolLeavesTheOthersTheirShare) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    Served s;
    chmod(s.dir.path().c_str(), 0755);
    s.server.journalDelayMs = 20;
    ResetBacklog();
    constexpr int kConnections = 6;
    const uint32_t calls = 400;
    ReadyChild flood([&](const ReadyChild::Ready& ready) {
        if (!ReadyChild::BecomeUser(65534)) {
            return;
        }
        std::vector<std::unique_ptr<MsgSock>> socks;
        for (int i = 0; i < kConnections; ++i) {
            socks.push_back(RawEventClient(s.addr, "flood"));
        }
        ready(1);
        const std::string frames = OneWayJournalFrames(calls);
        std::vector<std::thread> senders;
        for (auto& sock : socks) {
            senders.emplace_back([&frames, &sock] {
                sock->Send(frames.data(), static_cast<unsigned>(frames.size()));
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
    });
    ASSERT_GT(flood.Pid(), 0);
    const int othersRoom =
        MAX_POOLED_CALLS - POOLED_CALLS_KEPT_FOR_OWN_USER - POOLED_CALLS_KEPT_FOR_ANDROID_SYSTEM;
    EXPECT_TRUE(WaitUntil([&] { return s.server.PooledCalls() >= othersRoom; }, 10000));
    TestProxy own;
    ASSERT_EQ(own.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    int mostPooled = 0;
    int refused = 0;
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        mostPooled = std::max(mostPooled, s.server.PooledCalls());
        pb::Void in, out;
        int status = own.SyncCall(1, in, &out, true, test::CallBound());
        (status == 0 ? answered : refused) += 1;
    }
    mostPooled = std::max(mostPooled, s.server.PooledCalls());
    size_t journaled = s.server.Journal().size();
    flood.End();
    std::printf("%d answered, %d refused; at most %d calls pooled, %zu of the flood's run\n",
                answered, refused, mostPooled, journaled);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(answered, 40);
    // The flood was still on: its calls were not all run yet.
    EXPECT_LT(journaled, static_cast<size_t>(kConnections) * calls);
    EXPECT_LE(mostPooled, othersRoom + 1);
    EXPECT_FALSE(BacklogHas("pooled call refused"));
}

// A peer that sends a burst of one-way calls beyond the pool's limit and hangs up at once:
// what it sent before it left still runs, all of it, and then it is reported gone.
TEST(ServiceHostilePeers, OneWayCallsHeldWhenTheirPeerLeavesStillRun) {
    Served s;
    s.server.journalDelayMs = 10;
    auto burst = RawEventClient(s.addr, "burst");
    const uint32_t calls = 150;
    std::string frames = OneWayJournalFrames(calls);
    ASSERT_EQ(burst->Send(frames.data(), static_cast<unsigned>(frames.size())),
              static_cast<int>(frames.size()));
    burst->Close();
    EXPECT_TRUE(WaitUntil(
        [&] { return Gone(s.server, "burst") && s.server.Journal().size() >= calls; }, 30000));
    ExpectEveryCallInOrder(s.server.Journal(), calls);
}

// A write stream whose client reads nothing: the server's send gives up once nothing has
// gone out for a while, and the stream is dropped.
TEST(ServiceHostilePeers, WriteStreamToANonReader) {
    Served s;
    auto raw = RawClient(s.addr);
    SendHandshake(*raw, READ_CONNECTION, "sink");
    ASSERT_EQ(ReadBytes(*raw, 24).size(), 24u);
    WaitUntil([&] { return s.server.writeStreams != 0; }, 1000);
    std::vector<char> block(16 << 20, 'x');
    auto start = Clock::now();
    EXPECT_EQ(s.server.WriteStream(block.data(), static_cast<unsigned>(block.size())), -1);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(SEND_STALL_SECONDS));
    // The send that filled the socket waits once more before it reports what went out.
    EXPECT_LT(waited, std::chrono::seconds(2 * SEND_STALL_SECONDS + 3));
    EXPECT_TRUE(ClosedWithin(*raw, 3000));
    EXPECT_EQ(s.server.WriteStream(block.data(), 1), -1);  // no stream any more, at once
}

// A call whose payload does not parse runs nothing, not even the fields read before the
// garbled byte, and costs its client the connection.
TEST(ServiceHostilePeers, GarbledCallRunsNothing) {
    Served s;
    const std::vector<std::string> payloads = {
        std::string("\x08\x01\x10\x03\xff", 5),          // varint cut off
        std::string("\x08\x01\x10\x03\x1a\x10\x41", 7),  // params longer than the frame
        std::string("\x08\x01\x10\x03\x07", 5),          // wire type 7
    };
    for (const std::string& payload : payloads) {
        auto raw = RawEventClient(s.addr, "garbler");
        size_t n = payload.size();
        unsigned char head[7] = {
            0, 0, 0, static_cast<unsigned char>(n), 0, 0, static_cast<unsigned char>(n)};
        std::string frame(reinterpret_cast<const char*>(head), 7);
        frame += payload;
        ASSERT_EQ(raw->Send(frame.data(), static_cast<unsigned>(frame.size())),
                  static_cast<int>(frame.size()));
        char byte;
        EXPECT_EQ(raw->Recv(&byte, 1, 3), 0);  // no reply: the end of the stream
    }
    std::lock_guard<std::mutex> lock(s.server.mutex);
    EXPECT_TRUE(s.server.threads.empty());
}

// A server whose handlers are not safe side by side runs pooled calls on its loop.
TEST(ServiceCalls, RunCallsOnLoopIgnoresThePoolFlag) {
    struct LoopOnly : TestServer {
        LoopOnly() { RunCallsOnLoop(); }
    };
    TempDir dir;
    std::string addr = "Domain:" + (dir / "loop.sock");
    LoopOnly server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            TestProxy proxy;
            ASSERT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
            pb::Void in, none;
            for (int j = 0; j < 20; ++j) {
                EXPECT_EQ(proxy.SyncCall(3, in, &none, true, test::CallBound()), 0);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.threads.size(), 1u);
}

TEST(ServiceCalls, InlineAndPooled) {
    Served s;
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    EXPECT_EQ(s.server.Connected(), std::vector<std::string>{"tester"});

    pb::Void in, out;
    in.set_value(41);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);
    pb::ErrorCode code;
    EXPECT_EQ(proxy.SyncCall(4, in, &code, true, test::CallBound()), -7);
    EXPECT_EQ(code.code(), -7);
    pb::Void none;
    EXPECT_EQ(proxy.SyncCall(99, in, &none, false, test::CallBound()),
              0);  // no handler: status 0, empty reply

    // One-way calls get no reply; the next synchronous call still gets its own.
    EXPECT_EQ(proxy.AsyncCall(3, in, false), 0);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);
}

// Calls off the pool run one at a time, and while one runs no other call of any client starts;
// pooled calls run side by side, at most 4 at once on a background server.
TEST(ServiceCalls, InlineCallsOneAtATimePooledFourAtOnce) {
    Served s;
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<TestProxy>> proxies;
    for (int i = 0; i < kClients; ++i) {
        proxies.push_back(std::make_unique<TestProxy>());
        ASSERT_EQ(proxies.back()->EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    }
    auto sleepFromEach = [&](bool pooled, uint32_t ms) {
        s.server.mostSleeping = 0;
        std::vector<std::thread> callers;
        for (auto& proxy : proxies) {
            callers.emplace_back([&proxy, pooled, ms] {
                pb::Void in, none;
                in.set_value(ms);
                EXPECT_EQ(proxy->SyncCall(2, in, &none, pooled, test::CallBound()),
                          static_cast<int>(ms));
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        return s.server.mostSleeping.load();
    };
    EXPECT_EQ(sleepFromEach(false, 40), 1);
    EXPECT_EQ(sleepFromEach(true, 300), 4);

    // A pooled call sent while an inline call runs starts after it.
    auto start = Clock::now();
    std::thread slow([&] {
        pb::Void in, none;
        in.set_value(400);
        EXPECT_EQ(proxies[0]->SyncCall(2, in, &none, false, test::CallBound()), 400);
    });
    ASSERT_TRUE(WaitUntil([&] { return s.server.sleepingNow.load() == 1; }, 2000));
    pb::Void in, out;
    in.set_value(1);
    EXPECT_EQ(proxies[1]->SyncCall(1, in, &out, true, test::CallBound()), 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              380);
    slow.join();
}

TEST(ServiceCalls, RepliesOutOfOrderReachTheirCallers) {
    Served s;
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
    std::atomic<int> order{0};
    int slowStatus = 0, fastStatus = 0, slowDone = 0, fastDone = 0;
    std::thread slow([&] {
        pb::Void in, out;
        in.set_value(400);
        slowStatus = proxy.SyncCall(2, in, &out, true, test::CallBound());
        slowDone = ++order;
    });
    EXPECT_TRUE(WaitUntil([&] { return s.server.sleeping == 1; }, 5000));
    std::thread fast([&] {
        pb::Void in, out;
        in.set_value(10);
        fastStatus = proxy.SyncCall(2, in, &out, true, test::CallBound());
        fastDone = ++order;
    });
    slow.join();
    fast.join();
    EXPECT_EQ(slowStatus, 400);
    EXPECT_EQ(fastStatus, 10);
    EXPECT_EQ(fastDone, 1);
    EXPECT_EQ(slowDone, 2);
}

TEST(ServiceCalls, ClientLeavingDuringPooledCall) {
    Served s;
    {
        TestProxy proxy("leaver");
        ASSERT_EQ(proxy.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST), 0);
        pb::Void in;
        in.set_value(300);
        // The reply of the pooled call goes to a client that has gone by then.
        pb::Void out;
        std::thread caller([&] { proxy.SyncCall(2, in, &out, true, test::CallBound()); });
        EXPECT_TRUE(WaitUntil([&] { return s.server.sleeping == 1; }, 5000));
        proxy.CloseAllChannels();
        caller.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(s.server.Disconnected(), std::vector<std::string>{"leaver"});
    ExpectServes(s.addr, true);
}

// A frame that cannot be read is the loss of the connection.
TEST(ServiceCalls, BadFrameDropsTheClient) {
    Served s;
    auto raw = RawClient(s.addr);
    SendHandshake(*raw, EVENT_CONNECTION, "garbler");
    ASSERT_EQ(ReadBytes(*raw, 24).size(), 24u);
    const unsigned char bad[7] = {0, 0, 0, 2, 0, 0, 9};  // checksum off
    ASSERT_EQ(raw->Send(reinterpret_cast<const char*>(bad), 7), 7);
    char byte;
    EXPECT_EQ(raw->Recv(&byte, 1, 3), 0);
    WaitUntil([&] { return !s.server.Disconnected().empty(); }, 1000);
    EXPECT_EQ(s.server.Disconnected(), std::vector<std::string>{"garbler"});
}

// A server that notes, for each call, the client name its handler is told.
class CallerServer : public TestServer {
public:
    // The server's threads call Dispatch, which uses m_callers: stop them before it goes.
    ~CallerServer() override { StopServer(); }

    std::vector<std::string> Callers() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_callers;
    }

protected:
    void Dispatch(pb::Call& call, pb::Result& result) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_callers.push_back(CallerName());
        }
        TestServer::Dispatch(call, result);
    }

private:
    std::vector<std::string> m_callers;
};

TEST(ServiceCalls, HandlersKnowTheirCallersName) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "server.sock");
    CallerServer server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    TestProxy alpha("alpha");
    TestProxy beta("beta");
    ASSERT_EQ(alpha.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
    ASSERT_EQ(beta.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
    pb::Void in, out;
    EXPECT_EQ(alpha.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(beta.SyncCall(1, in, &out, true, test::CallBound()), 0);
    EXPECT_EQ(alpha.SyncCall(1, in, &out, true, test::CallBound()), 0);
    EXPECT_EQ(beta.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(server.Callers(), (std::vector<std::string>{"alpha", "beta", "alpha", "beta"}));
}

// A server whose handlers each leave an undo for a reply that does not reach its caller.
class ReplyLostServer : public TestServer {
public:
    ~ReplyLostServer() override { StopServer(); }

    std::atomic<int> lost{0};

protected:
    void Dispatch(pb::Call& call, pb::Result& result) override {
        IfReplyLost([this] { ++lost; });
        TestServer::Dispatch(call, result);
    }
};

// A handler's undo runs when its reply goes nowhere: the call was one-way, or its caller hung up
// while it ran; never when the reply was sent.
TEST(ServiceCalls, AnUndoRunsOnlyForAReplyThatDoesNotReachItsCaller) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "server.sock");
    ReplyLostServer server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    TestProxy proxy("caller");
    ASSERT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
    pb::Void in, out;

    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, true, test::CallBound()), 0);
    EXPECT_EQ(server.lost, 0);

    EXPECT_EQ(proxy.AsyncCall(1, in, false), 0);
    EXPECT_TRUE(WaitUntil([&] { return server.lost == 1; }, 5000));
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()),
              0);  // the one-way call has run
    EXPECT_EQ(server.lost, 1);

    in.set_value(60000);
    std::thread caller([&] { proxy.SyncCall(5, in, &out, true, test::CallBound()); });
    EXPECT_TRUE(WaitUntil([&] { return server.holding == 1; }, 5000));
    proxy.CloseAllChannels();
    caller.join();
    EXPECT_TRUE(WaitUntil([&] { return !server.Disconnected().empty(); }, 5000));
    EXPECT_EQ(server.lost, 1);
    server.Release();
    EXPECT_TRUE(WaitUntil([&] { return server.lost == 2; }, 5000));
}

// A server that answers methods 10 and 11 on the bulk path: 10 with a message of value bytes
// (a Handshake's client name) and no bulk bytes, 11 with more bulk bytes than the room it asked
// for.
class BulkServer : public TestServer {
public:
    ~BulkServer() override { StopServer(); }  // no call may reach DispatchBulk meanwhile

protected:
    bool DispatchBulk(pb::Call& call, BulkReply& reply) override {
        pb::Void in;
        in.ParseFromString(call.params());
        if (call.methodid() == 10) {
            pb::Handshake answer;
            answer.set_clientname(std::string(in.value(), 'c'));
            reply.Message(answer);
            return true;
        }
        if (call.methodid() == 11) {
            std::memset(reply.Bulk(16), 'b', 16);
            reply.Finish(pb::Handshake(), 3, 16 + in.value());
            return true;
        }
        return false;
    }
};

// A bulk reply is sent whole whatever the length of its head, and one that cannot be built fails
// its call: never an empty reply with status 0.
TEST(ServiceCalls, BulkRepliesOfAnyHeadOrFailed) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "bulk.sock");
    BulkServer server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
    for (uint32_t size : {0u, 10u, 236u, 250u, 300u, 70000u}) {
        for (bool pooled : {false, true}) {
            pb::Void in;
            in.set_value(size);
            pb::Handshake out;
            EXPECT_EQ(proxy.SyncCall(10, in, &out, pooled, test::CallBound()), 0) << size;
            EXPECT_EQ(out.clientname(), std::string(size, 'c'));
        }
    }
    ResetBacklog();
    for (uint32_t over : {1u, 100000u}) {
        pb::Void in;
        in.set_value(over);
        pb::Handshake out;
        out.set_clientname("untouched");
        EXPECT_EQ(proxy.SyncCall(11, in, &out, true, test::CallBound()), -1) << over;
        EXPECT_TRUE(out.clientname().empty() || out.clientname() == "untouched");
    }
    EXPECT_TRUE(BacklogHas("bulk reply larger than its room"));
    pb::Void in, out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, true, test::CallBound()), 0);
}

TEST(ServiceStreams, RoundTripOfSomeMegabytes) {
    Served s(AUTH_STRING);
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishWriteStreamChannel(s.addr, 1), 0);
    ASSERT_EQ(proxy.EstablishReadStreamChannel(s.addr, 1), 0);
    std::vector<char> up(3 << 20), down(3 << 20);
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>(i * 7);
        down[i] = static_cast<char>(i * 13);
    }
    std::thread writer([&] {
        EXPECT_EQ(proxy.WriteStream(up.data(), static_cast<int>(up.size())),
                  static_cast<int>(up.size()));
        EXPECT_EQ(s.server.WriteStream(down.data(), static_cast<unsigned>(down.size())),
                  static_cast<int>(down.size()));
    });
    std::vector<char> got(up.size());
    size_t n = 0;
    while (n < got.size()) {
        int r = s.server.ReadStream(got.data() + n, static_cast<unsigned>(got.size() - n));
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, up);
    n = 0;
    while (n < got.size()) {
        int r = proxy.ReadStream(got.data() + n, static_cast<int>(got.size() - n));
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, down);
    writer.join();
    EXPECT_EQ(s.server.readStreams, 1);
    EXPECT_EQ(s.server.writeStreams, 1);

    // The client leaving ends the server's blocked read.
    char byte;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        proxy.CloseAllChannels();
    });
    EXPECT_LE(s.server.ReadStream(&byte, 1), 0);
    closer.join();
}

// A read stream hung up by its reader wakes a blocked read at once, and the server drops it
// on its own thread, so that a new read stream takes its place.
TEST(ServiceStreams, HungUpReadStreamIsDroppedAndReplaced) {
    Served s(AUTH_STRING);
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishWriteStreamChannel(s.addr, 1), 0);
    std::shared_ptr<MsgSock> first = s.server.GetReadStreamSock();
    ASSERT_TRUE(first);
    std::atomic<int> read{1};
    std::thread reader([&] {
        char byte;
        read = first->Recv(&byte, 1, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point start = Clock::now();
    first->HangUp();
    reader.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LE(read.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.server.GetReadStreamSock() == nullptr; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return proxy.WriteStream("x", 1) < 0; }, 5000));

    TestProxy again;
    ASSERT_EQ(again.EstablishWriteStreamChannel(s.addr, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.server.GetReadStreamSock() != nullptr; }, 5000));
    EXPECT_EQ(again.WriteStream("y", 1), 1);
    char byte = 0;
    EXPECT_EQ(s.server.ReadStream(&byte, 1), 1);
    EXPECT_EQ(byte, 'y');
}

// A child of this process, as user 65534, connects count times to addr, each time handing its
// handshake; 0 when the server closed every connection without an answer.
int ConnectAsOtherUser(const std::string& addr, int count) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534) != 0) {
            _exit(3);
        }
        for (int i = 0; i < count; ++i) {
            MsgSock sock;
            if (sock.Create(1, addr, 64) != 0 || sock.Connect(1) != 0) {
                _exit(4);
            }
            pb::Handshake hs;
            hs.set_connectionmode(EVENT_CONNECTION);
            hs.set_clientname("stranger");
            SendMsg(&sock, MSG_HANDSHAKE, hs);
            char byte;
            int r = sock.Recv(&byte, 1, 3);  // closed (or reset) without an answer
            if (r != 0 && !(r == -1 && errno == ECONNRESET)) {
                _exit(5);
            }
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t BacklogCount(const std::string& text) {
    std::vector<std::string> records = Logger::Instance().Backlog();
    return std::count_if(records.begin(), records.end(), [&](const std::string& record) {
        return record.find(text) != std::string::npos;
    });
}

// With the peer check on, a peer of another user is closed before its handshake, with the record
// of a connection refused to its class, within the server's budget of refusal records; the
// server's own user is served.
TEST(ServiceSetup, PeerCheckRefusesOtherUsers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string addr = "Domain:" + (dir / "own.sock");
    TestServer server;
    server.ServeOwnUserOnly();
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    ResetBacklog();
    const std::string refused =
        "E Vesk_VeskCallers: service TestServer refused a connection to caller class: other user "
        "uid: 65534 pid: ";
    constexpr int kBurst = RefusalRecords::kPerSecond + 10;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ConnectAsOtherUser(addr, kBurst), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t written = BacklogCount(refused);
    std::printf("%zu records of %d refusals in %.2f s\n", written, kBurst, seconds);
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, RefusalRecords::kPerSecond * (1 + static_cast<size_t>(seconds)));
    // Once the second has passed, the next refusal's record counts the ones left out.
    if (written < static_cast<size_t>(kBurst)) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                ConnectAsOtherUser(addr, 1);
                return BacklogHas(" other user)") && BacklogHas("(more refused: ");
            },
            5000));
    }
    ExpectServes(addr, false);
}

// The refusals left out of the records are counted by class: one class's flood does not hide
// that another class was refused meanwhile, and each record names only what was left out since
// the one before.
TEST(ServiceCallers, RefusalsLeftOutAreCountedByClass) {
    RefusalRecords records;
    std::string hidden = "unset";
    const Clock::time_point begun = Clock::now();
    auto at = [&](int ms) { return begun + std::chrono::milliseconds(ms); };
    ASSERT_TRUE(records.Due(CALLER_ANDROID_APP, &hidden, at(0)));
    EXPECT_EQ(hidden, "");
    for (int i = 1; i < RefusalRecords::kPerSecond; ++i) {
        ASSERT_TRUE(records.Due(CALLER_ANDROID_APP, &hidden, at(i))) << i;
    }
    // The rest of the second writes nothing, whatever the class.
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(records.Due(CALLER_ANDROID_APP, &hidden, at(100 + i)));
    }
    EXPECT_FALSE(records.Due(CALLER_OTHER_USER, &hidden, at(700)));
    EXPECT_FALSE(records.Due(CALLER_ANDROID_SYSTEM, &hidden, at(800)));
    EXPECT_FALSE(records.Due(CALLER_OTHER_USER, &hidden, at(999)));
    // The budget is a second's.
    ASSERT_TRUE(records.Due(CALLER_ROOT, &hidden, at(1000)));
    EXPECT_EQ(hidden, " (more refused: 2 other user, 1 android system, 500 android app)");
    EXPECT_TRUE(records.Due(CALLER_ANDROID_APP, &hidden, at(1000)));
    EXPECT_EQ(hidden, "");
}

// A budget by class: one class's flood leaves each other class its own records a second, and
// the next record written, of any class, counts what was left out.
TEST(ServiceCallers, ABudgetByClassLeavesEachClassItsRecords) {
    RefusalRecords records(RefusalRecords::Budget::kByClass, " (records left out: ");
    std::string hidden;
    const Clock::time_point begun = Clock::now();
    auto at = [&](int ms) { return begun + std::chrono::milliseconds(ms); };
    for (int i = 0; i < RefusalRecords::kPerSecond; ++i) {
        ASSERT_TRUE(records.Due(CALLER_ANDROID_SYSTEM, &hidden, at(i))) << i;
    }
    for (int i = 0; i < 300; ++i) {
        EXPECT_FALSE(records.Due(CALLER_ANDROID_SYSTEM, &hidden, at(100 + i)));
    }
    ASSERT_TRUE(records.Due(CALLER_DESKTOP_USER, &hidden, at(500)));
    EXPECT_EQ(hidden, " (records left out: 300 android system)");
    for (int i = 1; i < RefusalRecords::kPerSecond; ++i) {
        ASSERT_TRUE(records.Due(CALLER_DESKTOP_USER, &hidden, at(500 + i))) << i;
        EXPECT_EQ(hidden, "");
    }
    EXPECT_FALSE(records.Due(CALLER_DESKTOP_USER, &hidden, at(900)));
    // Each class's second began with its own first record.
    EXPECT_FALSE(records.Due(CALLER_ANDROID_SYSTEM, &hidden, at(999)));
    ASSERT_TRUE(records.Due(CALLER_ANDROID_SYSTEM, &hidden, at(1000)));
    EXPECT_EQ(hidden, " (records left out: 1 desktop user, 1 android system)");
    EXPECT_FALSE(records.Due(CALLER_DESKTOP_USER, &hidden, at(1499)));
    EXPECT_TRUE(records.Due(CALLER_DESKTOP_USER, &hidden, at(1500)));
    EXPECT_EQ(hidden, " (records left out: 1 desktop user)");
}

// The descriptors this process holds now.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Runs body in a child under user 65534; true when it exited 0.
template <typename Body>
bool RunAsAnotherUser(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(setuid(65534) != 0 ? 3 : body());
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The table is checked before anything of the call runs: a class the row leaves out and a
// method without a row get -1 and one record each; the admitted row runs.
TEST(ServiceCallers, TheCallerTableRefusesBeforeAnyHandler) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string addr = "Domain:" + (dir / "table.sock");
    TestServer server;
    server.SetCallerTable({{1, "Add", CALLERS_DESKTOP},
                           {2, "Sleep", CALLER_ANDROID_SYSTEM},
                           {3, "Note", CALLER_OTHER_USER}});
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    ResetBacklog();
    struct Cell {
        int method;
        bool pooled;
        int own;    // status for the server's own user
        int other;  // status for another user
    } cells[] = {
        {1, false, 0, -1}, {1, true, 0, -1},  {2, false, -1, -1},
        {2, true, -1, -1}, {3, false, -1, 0}, {7, false, -1, -1},
    };
    for (const Cell& cell : cells) {
        SCOPED_TRACE(cell.method);
        TestProxy proxy;
        ASSERT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST), 0);
        pb::Void in, out;
        in.set_value(1);
        EXPECT_EQ(proxy.SyncCall(cell.method, in, &out, cell.pooled, test::CallBound()), cell.own);
        EXPECT_TRUE(RunAsAnotherUser([&] {
            TestProxy stranger;
            pb::Void a, b;
            a.set_value(1);
            if (stranger.EstablishEventChannel(addr, 1, AUTH_WHITELIST) != 0) {
                return 4;
            }
            return stranger.SyncCall(cell.method, a, &b, cell.pooled, test::CallBound()) ==
                           cell.other
                       ? 0
                       : 5;
        }));
    }
    EXPECT_EQ(server.sleeping.load(), 0);
    EXPECT_TRUE(BacklogHas("service TestServer refused method Sleep id=2 to caller class: "));
    EXPECT_TRUE(BacklogHas("refused method Add id=1 to caller class: other user uid: 65534"));
    EXPECT_TRUE(BacklogHas("refused method unknown id=7 to caller class: "));
    EXPECT_TRUE(BacklogHas(", methodid error, id=7"));
}

// A peer of a class that no row and no stream of the table admits is closed at accept, with one
// record; a class that some row or stream admits, or that the server may name from the peer (a
// window, the service that started it), is let in.
TEST(ServiceCallers, AClassNothingAdmitsIsClosedAtAccept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    struct Case {
        const char* name;
        std::vector<CallerRule> rows;
        unsigned readStream;  // classes that may write to the server
        bool own;             // the server's own user is let in
        bool other;           // another user is let in
    } cases[] = {
        {"rows of the desktop user", {{1, "Add", CALLERS_DESKTOP}}, 0, true, false},
        {"a row of other users", {{1, "Add", CALLER_OTHER_USER}}, 0, false, true},
        {"a stream of other users", {}, CALLER_OTHER_USER, false, true},
        {"a row of the starting service", {{1, "Add", CALLER_SERVICE}}, 0, true, false},
        {"no row", {}, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        std::string addr = "Domain:" + (dir / "classes.sock");
        TestServer server;
        server.SetCallerTable(CallerTable(c.rows));
        server.SetStreamCallers(c.readStream, 0);
        ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
        ResetBacklog();
        TestProxy proxy;
        EXPECT_EQ(proxy.EstablishEventChannel(addr, 1, AUTH_WHITELIST) == 0, c.own);
        EXPECT_TRUE(RunAsAnotherUser([&] {
            TestProxy stranger;
            return (stranger.EstablishEventChannel(addr, 1, AUTH_WHITELIST) == 0) == c.other ? 0
                                                                                             : 5;
        }));
        EXPECT_EQ(BacklogHas("service TestServer refused a connection to caller class: desktop "
                             "user uid: 0 pid: " +
                             std::to_string(getpid())),
                  !c.own);
        EXPECT_EQ(BacklogHas("service TestServer refused a connection to caller class: other user "
                             "uid: 65534 pid: "),
                  !c.other);
        // Nothing of a peer closed at accept reached the server.
        EXPECT_EQ(server.Connected().size(), static_cast<size_t>(c.own) + (c.other ? 1 : 0));
    }
}

// A server with a table takes a stream only from the classes it names for that kind.
TEST(ServiceCallers, AServerWithACallerTableTakesStreamsOnlyFromTheClassesItNames) {
    for (unsigned readers : {0u, static_cast<unsigned>(CALLERS_DESKTOP)}) {
        SCOPED_TRACE(readers);
        Served s(AUTH_STRING);
        s.server.SetCallerTable({{1, "Add", CALLERS_DESKTOP}});
        // Its read stream (the client writes) from the desktop user; its write stream from
        // the readers named.
        s.server.SetStreamCallers(CALLERS_DESKTOP, readers);
        TestProxy writer;
        ASSERT_EQ(writer.EstablishWriteStreamChannel(s.addr, 1), 0);
        EXPECT_TRUE(WaitUntil([&] { return s.server.readStreams == 1; }, 5000));
        ResetBacklog();
        TestProxy reader;
        int rc = reader.EstablishReadStreamChannel(s.addr, 1);
        if (readers == 0) {
            EXPECT_NE(rc, 0);
            EXPECT_TRUE(BacklogHas("refused a stream, mode: "));
            EXPECT_EQ(s.server.writeStreams.load(), 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(WaitUntil([&] { return s.server.writeStreams == 1; }, 5000));
        }
    }
}

// Every road by which a connection ends gives its descriptor back at once: streams held and
// dropped, second streams of a kind held, streams refused, event connections, handshakes left.
TEST(ServiceStreams, EveryConnectionThatEndsGivesItsDescriptorBack) {
    Served s(AUTH_STRING);
    TestProxy held;
    ASSERT_EQ(held.EstablishWriteStreamChannel(s.addr, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.server.readStreams == 1; }, 5000));
    int before = OpenDescriptors();
    struct Road {
        const char* name;
        std::function<void()> run;
    } roads[] = {
        {"second read stream, left",
         [&] {
             TestProxy p;
             p.EstablishWriteStreamChannel(s.addr, 1);
         }},
        {"write stream, left",
         [&] {
             TestProxy p;
             p.EstablishReadStreamChannel(s.addr, 1);
         }},
        {"event connection, left",
         [&] {
             TestProxy p;
             p.EstablishEventChannel(s.addr, 1, AUTH_WHITELIST);
         }},
        {"handshake, left", [&] { RawClient(s.addr); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        for (int i = 0; i < 60; ++i) {
            road.run();
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before + 2; }, 5000))
            << OpenDescriptors() - before << " descriptors left";
    }
    // The held stream still works.
    EXPECT_EQ(held.WriteStream("z", 1), 1);
    char byte = 0;
    EXPECT_EQ(s.server.ReadStream(&byte, 1), 1);
}

// Peers outside the kept rooms hold no more connections than the applications' room, and each
// peer user id (an Android application) no more than its share of it: one user's 400
// connections take its share alone, and users who each open more than their share one after
// another fill the room share by share, the last ones getting nothing; the server's own user is
// served throughout.
TEST(ServiceHostilePeers, APeerUserHoldsNoMoreThanItsShareOfConnections) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    // The bound is MAX_PEER_CONNECTIONS unless the process's descriptors are fewer.
    struct rlimit files {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, 4u * MAX_PEER_CONNECTIONS);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 4u * MAX_PEER_CONNECTIONS);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int kRoom = MAX_PEER_CONNECTIONS - PEER_CONNECTIONS_KEPT_FOR_OWN_USER -
                          PEER_CONNECTIONS_KEPT_FOR_ANDROID_SYSTEM;
    static_assert(PEER_CONNECTIONS_PER_ANDROID_APP <= kRoom / 8, "room for eight applications");
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string addr = "Domain:" + (dir / "bound.sock");
    TestServer server;
    ASSERT_EQ(server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_WHITELIST), 0);
    const int before = OpenDescriptors();

    struct Case {
        const char* name;
        int users;     // peer user ids, each opening its connections once the one before is done
        int attempts;  // connections each user opens
    } cases[] = {
        {"one user opens 400", 1, 400},
        {"twelve users open twice their share each", 12, 2 * PEER_CONNECTIONS_PER_ANDROID_APP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetBacklog();
        struct Peer {
            pid_t pid;
            int release;
        };
        std::vector<Peer> peers;
        int room = kRoom;
        int total = 0;
        for (int u = 0; u < c.users; ++u) {
            const uid_t uid = 65534 - static_cast<uid_t>(u);
            int ready[2];
            int release[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(release), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (setgid(uid) != 0 || setuid(uid) != 0) {
                    _exit(3);
                }
                std::vector<std::unique_ptr<TestProxy>> held;
                int admitted = 0;
                for (int i = 0; i < c.attempts; ++i) {
                    held.push_back(std::make_unique<TestProxy>());
                    admitted += held.back()->EstablishEventChannel(addr, 1, AUTH_WHITELIST) == 0;
                }
                char byte = static_cast<char>(std::min(admitted, 255));
                (void)!write(ready[1], &byte, 1);
                (void)!read(release[0], &byte, 1);
                _exit(0);
            }
            close(ready[1]);
            close(release[0]);
            unsigned char admitted = 0;
            EXPECT_EQ(read(ready[0], &admitted, 1), 1);
            close(ready[0]);
            peers.push_back({pid, release[1]});
            const int expected = std::min({PEER_CONNECTIONS_PER_ANDROID_APP, c.attempts, room});
            EXPECT_EQ(static_cast<int>(admitted), expected) << "uid " << uid;
            room -= expected;
            total += admitted;
            if (u == 0) {
                // Records of refused connections are one a second: the first user's is there.
                EXPECT_TRUE(BacklogHas("too many connections, peer uid: " + std::to_string(uid) +
                                       " pid: " + std::to_string(pid) +
                                       " (the share of its user id)"));
            }
        }
        // Beside the connections: this process's end of each peer's release pipe.
        EXPECT_LE(OpenDescriptors() - before, total + static_cast<int>(peers.size()) + 8);
        for (int i = 0; i < 20; ++i) {
            ExpectServes(addr, false);
        }
        for (const Peer& peer : peers) {
            (void)!write(peer.release, "x", 1);
            close(peer.release);
            int status = 0;
            waitpid(peer.pid, &status, 0);
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before + 2; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

// A connection of another user (counted by its user id) whose socket is freed only after the
// process's statics are gone gives its count back all the same: the process, built with the
// address sanitizer, exits cleanly.
TEST(ServiceTeardown, AConnectionFreedAfterTheStaticsTouchesNoFreedMemory) {
#ifndef VESK_LATE_SOCKET_PEER_ASAN
    // Every build but one with a sanitizer of its own (VESK_SANITIZE) has the peer.
    GTEST_SKIP() << "no address-sanitized peer in a build with a sanitizer of its own";
#else
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    // The sanitizer's report, if any, goes to this test's standard error.
    int status = std::system(VESK_LATE_SOCKET_PEER_ASAN);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(ServiceSetup, ServesOnce) {
    Served s;
    ResetBacklog();
    EXPECT_EQ(s.server.EstablishEventServer(s.addr, SERVER_BACKGROUND, AUTH_WHITELIST), -1);
    EXPECT_TRUE(BacklogHas("service has been init"));

    TestServer other;
    std::string tooLong = "Domain:/tmp/" + std::string(120, 'x');
    EXPECT_EQ(other.EstablishEventServer(tooLong, SERVER_BACKGROUND, AUTH_WHITELIST), -1);
    TempDir dir;
    EXPECT_EQ(other.EstablishEventServer("Domain:" + (dir / "again.sock"), SERVER_BACKGROUND,
                                         AUTH_WHITELIST),
              0);
}

TEST(ServiceSetup, ForegroundServerStops) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "fg.sock");
    TestServer server;
    std::atomic<int> rc{1};
    std::thread loop(
        [&] { rc = server.EstablishEventServer(addr, SERVER_FOREGROUND, AUTH_WHITELIST); });
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(addr, 2, AUTH_WHITELIST), 0);
    pb::Void in, out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    server.StopServer();
    loop.join();
    EXPECT_EQ(rc.load(), 0);
}

}  // namespace
}  // namespace Vesk
