#include "link/wire/FrameAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SockPair.h"

namespace Vesk {
namespace {

namespace pb = Vesk::protobuf::link;
using Clock = FrameAssembler::Clock;

std::string Frame(MessageType type, uint32_t callId, size_t paramsSize) {
    pb::Call call;
    call.set_callid(callId);
    call.set_params(std::string(paramsSize, 'p'));
    std::string frame;
    EXPECT_TRUE(EncodeFrame(type, call, &frame));
    return frame;
}

struct Taken {
    int type;
    uint32_t callId;
    size_t paramsSize;
};

// Feeds the stream in pieces of the given size and takes every frame as soon as it is whole.
std::vector<Taken> Assemble(const std::string& stream, size_t piece, bool* bad) {
    FrameAssembler assembler(MSG_MAX_SIZE);
    std::vector<Taken> out;
    *bad = false;
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        EXPECT_TRUE(assembler.Append(stream.data() + at, n));
        FrameAssembler::Frame frame;
        for (;;) {
            FrameAssembler::Result r = assembler.Take(&frame);
            if (r == FrameAssembler::Result::kBadFrame) {
                *bad = true;
                return out;
            }
            if (r == FrameAssembler::Result::kNeedMore) {
                break;
            }
            pb::Call call;
            EXPECT_TRUE(call.ParseFromArray(frame.payload, static_cast<int>(frame.size)));
            out.push_back({frame.type, call.callid(), call.params().size()});
        }
    }
    EXPECT_EQ(assembler.Buffered(), 0u);
    return out;
}

// However the bytes are cut, the same frames come out in order, and frames that arrive
// together are all taken from one buffer.
TEST(FrameAssembler, AnyCuttingGivesTheSameFrames) {
    std::string stream = Frame(MSG_SYNC_CALL, 1, 0) + Frame(MSG_ASYNC_CALL, 2, 100000) +
                         Frame(MSG_RESULT, 3, 5) + Frame(MSG_SYNC_CALL, 4, 70000);
    for (size_t piece :
         {size_t{1}, size_t{6}, size_t{7}, size_t{4096}, size_t{65537}, stream.size()}) {
        bool bad = false;
        std::vector<Taken> got = Assemble(stream, piece, &bad);
        EXPECT_FALSE(bad) << piece;
        ASSERT_EQ(got.size(), 4u) << piece;
        EXPECT_EQ(got[0].type, MSG_SYNC_CALL);
        EXPECT_EQ(got[1].type, MSG_ASYNC_CALL);
        EXPECT_EQ(got[2].type, MSG_RESULT);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].callId, i + 1) << piece;
        }
        EXPECT_EQ(got[1].paramsSize, 100000u);
        EXPECT_EQ(got[3].paramsSize, 70000u);
    }
}

// A bad head is reported with RecvMsg's records as soon as its 7 bytes are in, and nothing is
// taken after it.
TEST(FrameAssembler, BadHeads) {
    struct Case {
        std::vector<unsigned char> head;
        uint32_t limit;
        const char* record;
    } cases[] = {
        {{0, 0, 0, 2, 0, 0, 9}, MSG_MAX_SIZE, "receive data error: checksum mismatch"},
        {{0, 0, 0, 0, 0, 0, 0}, MSG_MAX_SIZE, "message size error, message recv failed, size:0"},
        {{0x10, 0, 0, 1, 0, 0, 0x11},
         MSG_MAX_SIZE,
         "message size error, message recv failed, size:268435457"},
        {{0, 0, 0x10, 1, 3, 0, 0x14},
         HANDSHAKE_MAX_SIZE,
         "message size error, message recv failed, size:4097"},
    };
    for (const Case& c : cases) {
        test::ResetBacklog();
        FrameAssembler assembler(c.limit);
        std::string bytes(c.head.begin(), c.head.end());
        bytes += Frame(MSG_SYNC_CALL, 1, 0);
        ASSERT_TRUE(assembler.Append(bytes.data(), bytes.size()));
        FrameAssembler::Frame frame;
        EXPECT_EQ(assembler.Take(&frame), FrameAssembler::Result::kBadFrame) << c.record;
        EXPECT_EQ(assembler.Take(&frame), FrameAssembler::Result::kBadFrame) << c.record;
        EXPECT_TRUE(test::BacklogHas(c.record)) << c.record;
    }
}

// A head announcing the largest payload costs nothing until the payload comes: the buffer
// follows the bytes received, through a real socket as the server reads it.
TEST(FrameAssembler, MemoryFollowsTheBytesReceived) {
    test::SockPair pair;
    const unsigned char head[7] = {0x10, 0, 0, 0, 0, 0, 0x10};  // MSG_MAX_SIZE bytes announced
    ASSERT_EQ(pair.client.Send(reinterpret_cast<const char*>(head), 7), 7);
    std::string some(300000, 'x');
    std::thread sender([&] {
        EXPECT_EQ(pair.client.Send(some.data(), static_cast<unsigned>(some.size())),
                  static_cast<int>(some.size()));
    });
    FrameAssembler assembler(MSG_MAX_SIZE);
    size_t received = 0;
    while (received < some.size() + 7) {
        int n = assembler.Receive(*pair.accepted);
        if (n < 0 && errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_GT(n, 0);
        received += static_cast<size_t>(n);
        FrameAssembler::Frame frame;
        ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kNeedMore);
    }
    sender.join();
    EXPECT_EQ(assembler.Buffered(), received);
    EXPECT_LE(assembler.Capacity(), 2 * received + FrameAssembler::kReadChunk);

    // A large frame's room is given back once it has been taken.
    FrameAssembler big(MSG_MAX_SIZE);
    std::string frame = Frame(MSG_SYNC_CALL, 1, 3 << 20);
    ASSERT_TRUE(big.Append(frame.data(), frame.size()));
    FrameAssembler::Frame taken;
    ASSERT_EQ(big.Take(&taken), FrameAssembler::Result::kFrame);
    size_t room = 0;
    ASSERT_NE(big.Space(&room), nullptr);
    EXPECT_LE(big.Capacity(), FrameAssembler::kKeepCapacity);
    EXPECT_EQ(assembler.Receive(*pair.accepted), -1);
    EXPECT_EQ(errno, EAGAIN);
    pair.client.Close();
    EXPECT_EQ(assembler.Receive(*pair.accepted), 0);
}

// The wait of an incomplete frame counts from the last bytes that arrived: a frame that keeps
// coming, however slowly, is never stalled; one whose peer stops is, the limit after its last
// bytes. A whole frame ends the wait.
TEST(FrameAssembler, StallCountsFromTheLastBytes) {
    FrameAssembler assembler(MSG_MAX_SIZE);
    const auto limit = std::chrono::seconds(5);
    Clock::time_point t0{};
    std::string a = Frame(MSG_SYNC_CALL, 1, 10);
    std::string b = Frame(MSG_SYNC_CALL, 2, 10);
    FrameAssembler::Frame frame;

    assembler.NoteTime(t0);
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::hours(1), limit));  // nothing buffered

    // Three bytes, then more every four seconds: 40 s in all and never stalled.
    ASSERT_TRUE(assembler.Append(a.data(), 3));
    assembler.NoteTime(t0);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::seconds(4 * i), limit)) << i;
        ASSERT_TRUE(assembler.Append(a.data() + 2 + i, 1));
        assembler.NoteTime(t0 + std::chrono::seconds(4 * i));
    }
    // Then nothing more: stalled the limit after the last bytes.
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::seconds(45), limit));
    EXPECT_TRUE(assembler.Stalled(t0 + std::chrono::seconds(46), limit));

    // The frame completes together with the start of the next: the next one's wait starts now.
    std::string rest = a.substr(13) + b.substr(0, 4);
    ASSERT_TRUE(assembler.Append(rest.data(), rest.size()));
    ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kFrame);
    ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kNeedMore);
    assembler.NoteTime(t0 + std::chrono::seconds(50));
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::seconds(55), limit));
    EXPECT_TRUE(assembler.Stalled(t0 + std::chrono::seconds(56), limit));
    rest = b.substr(4);
    ASSERT_TRUE(assembler.Append(rest.data(), rest.size()));
    ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kFrame);
    assembler.NoteTime(t0 + std::chrono::seconds(60));
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::hours(1), limit));
}

// Feeds bytes in pieces of 64 KiB, as receives bring them, and takes what comes out.
std::vector<FrameAssembler::Result> Feed(FrameAssembler& assembler, const std::string& bytes,
                                         std::vector<std::string>* payloads = nullptr) {
    std::vector<FrameAssembler::Result> results;
    FrameAssembler::Frame frame;
    for (size_t at = 0; at < bytes.size(); at += FrameAssembler::kReadChunk) {
        EXPECT_TRUE(assembler.Append(bytes.data() + at,
                                     std::min(FrameAssembler::kReadChunk, bytes.size() - at)));
        for (FrameAssembler::Result r;
             (r = assembler.Take(&frame)) != FrameAssembler::Result::kNeedMore;) {
            results.push_back(r);
            if (payloads != nullptr) {
                payloads->emplace_back(frame.payload, frame.size);
            }
        }
    }
    return results;
}

// What a head announces costs nothing: the room of a large frame is counted as its bytes
// arrive. Each of the two kept classes has its share whatever the applications hold; an
// application's frame that cannot grow within what is left to them is refused, read to its
// end and dropped, reported with its type and first bytes, and the frames after it come out
// whole. A large frame's room is counted twice (its bytes and the call parsed from them). Rooms go
// back when frames are taken; while nothing else is counted, the first two classes are given a
// frame of any size, an application is not.
TEST(FrameAssembler, BoundCountsArrivedBytesAndKeepsEachClassItsShare) {
    const size_t mib = 1u << 20;
    using Bound = PeerMemoryBound;
    using R = FrameAssembler::Result;
    auto bound = std::make_shared<Bound>(16 * mib, 4 * mib, 4 * mib);
    FrameAssembler::Frame frame;

    // Heads announcing nearly the largest frame, and nothing more.
    std::vector<std::unique_ptr<FrameAssembler>> heads;
    const unsigned char head[7] = {0x0f, 0xff, 0x00, 0x00, 0, 0x01, 0x0e};  // 256 MiB - 64 KiB
    for (int i = 0; i < 64; ++i) {
        heads.push_back(std::make_unique<FrameAssembler>(MSG_MAX_SIZE));
        heads.back()->SetBound(bound, Bound::kApps);
        ASSERT_TRUE(heads.back()->Append(reinterpret_cast<const char*>(head), 7));
        ASSERT_EQ(heads.back()->Take(&frame), R::kNeedMore);
    }
    EXPECT_EQ(bound->Held(), 0u);

    // An application's frame grows to what the applications may hold (16 - 4 - 4 MiB), then is
    // refused; a small frame right behind it comes through.
    FrameAssembler app(MSG_MAX_SIZE);
    app.SetBound(bound, Bound::kApps);
    std::string refused = Frame(MSG_SYNC_CALL, 300, 6 * mib);
    std::vector<std::string> payloads;
    EXPECT_EQ(Feed(app, refused + Frame(MSG_ASYNC_CALL, 9, 10), &payloads),
              (std::vector<R>{R::kRefused, R::kFrame}));
    EXPECT_EQ(app.RefusedSize(), refused.size() - MSG_HEAD_SIZE);
    ASSERT_EQ(payloads[0].size(), FrameAssembler::kRefusedPrefix);
    EXPECT_EQ(payloads[0].substr(0, 3), std::string("\x08\xac\x02", 3));  // call id 300
    pb::Call call;
    ASSERT_TRUE(call.ParseFromString(payloads[1]));
    EXPECT_EQ(call.callid(), 9u);
    EXPECT_LE(app.Capacity(), 2 * FrameAssembler::kKeepCapacity);
    EXPECT_EQ(bound->Held(), 0u);

    // Applications hold nearly all they may (two frames of 1.75 MiB under way): the kept
    // classes still get frames as large as their shares, and another application's is refused.
    std::string appFrame = Frame(MSG_SYNC_CALL, 1, 2 * mib - 256 * 1024);
    std::vector<std::unique_ptr<FrameAssembler>> apps;
    for (int i = 0; i < 2; ++i) {
        apps.push_back(std::make_unique<FrameAssembler>(MSG_MAX_SIZE));
        apps.back()->SetBound(bound, Bound::kApps);
        EXPECT_TRUE(Feed(*apps.back(), appFrame.substr(0, appFrame.size() - 1)).empty());
    }
    EXPECT_GT(bound->HeldBy(Bound::kApps), 6 * mib);
    FrameAssembler third(MSG_MAX_SIZE);
    third.SetBound(bound, Bound::kApps);
    EXPECT_EQ(Feed(third, appFrame), (std::vector<R>{R::kRefused}));
    EXPECT_LE(bound->HeldBy(Bound::kApps), 8 * mib);
    struct Kept {
        Bound::Share share;
        FrameAssembler assembler{MSG_MAX_SIZE};
    } kept[] = {{Bound::kOwnUser}, {Bound::kAndroidSystem}};
    std::string keptFrame = Frame(MSG_SYNC_CALL, 2, 2 * mib - 4096);
    for (Kept& k : kept) {
        k.assembler.SetBound(bound, k.share);
        EXPECT_EQ(Feed(k.assembler, keptFrame), (std::vector<R>{R::kFrame})) << k.share;
        EXPECT_GT(bound->HeldBy(k.share), 0u);
    }

    // Everything taken and given back: nothing is counted.
    for (auto& a : apps) {
        ASSERT_TRUE(a->Append(appFrame.data() + appFrame.size() - 1, 1));
        ASSERT_EQ(a->Take(&frame), R::kFrame);
        a->ReleaseIfEmpty();
    }
    for (Kept& k : kept) {
        k.assembler.ReleaseIfEmpty();
    }
    EXPECT_EQ(bound->Held(), 0u);

    // Nothing counted: a frame larger than the whole bound is taken from a kept class, and
    // refused from an application.
    std::string huge = Frame(MSG_SYNC_CALL, 2, 20 * mib);
    FrameAssembler own(MSG_MAX_SIZE);
    own.SetBound(bound, Bound::kOwnUser);
    EXPECT_EQ(Feed(own, huge), (std::vector<R>{R::kFrame}));
    EXPECT_GE(bound->Held(), 2 * huge.size());
    own.ReleaseIfEmpty();
    EXPECT_EQ(bound->Held(), 0u);
    EXPECT_EQ(Feed(third, huge), (std::vector<R>{R::kRefused}));
    heads.clear();
    EXPECT_EQ(bound->Held(), 0u);
}

}  // namespace
}  // namespace Vesk
