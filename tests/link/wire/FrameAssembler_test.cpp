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

// The wait of an incomplete frame counts from its first bytes and ends with each whole frame.
TEST(FrameAssembler, StallIsTimedPerFrame) {
    FrameAssembler assembler(MSG_MAX_SIZE);
    const auto limit = std::chrono::seconds(5);
    Clock::time_point t0{};
    std::string a = Frame(MSG_SYNC_CALL, 1, 10);
    std::string b = Frame(MSG_SYNC_CALL, 2, 10);
    FrameAssembler::Frame frame;

    assembler.NoteTime(t0);
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::hours(1), limit));  // nothing buffered

    ASSERT_TRUE(assembler.Append(a.data(), 3));
    assembler.NoteTime(t0);
    assembler.NoteTime(t0 + std::chrono::seconds(4));  // still the same frame waiting
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::seconds(5), limit));
    EXPECT_TRUE(assembler.Stalled(t0 + std::chrono::seconds(6), limit));

    // The frame completes together with the start of the next: the next one's wait starts now.
    std::string rest = a.substr(3) + b.substr(0, 4);
    ASSERT_TRUE(assembler.Append(rest.data(), rest.size()));
    ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kFrame);
    ASSERT_EQ(assembler.Take(&frame), FrameAssembler::Result::kNeedMore);
    assembler.NoteTime(t0 + std::chrono::seconds(6));
    EXPECT_FALSE(assembler.Stalled(t0 + std::chrono::seconds(10), limit));
    EXPECT_TRUE(assembler.Stalled(t0 + std::chrono::seconds(12), limit));
}

// Large frames on several connections share one bound: a frame it cannot take is read to its
// end and dropped, reported with its type and first bytes, and the frames after it come out
// whole; the room of a frame taken goes back to the bound. With nothing counted, a frame of any
// size is taken.
TEST(FrameAssembler, SharedBoundRefusesALargeFrameAndKeepsTheStreamInStep) {
    const size_t mib = 1u << 20;
    auto bound = std::make_shared<PeerMemoryBound>(4 * mib);
    FrameAssembler first(MSG_MAX_SIZE);
    FrameAssembler second(MSG_MAX_SIZE);
    first.SetBound(bound);
    second.SetBound(bound);
    FrameAssembler::Frame frame;

    std::string held = Frame(MSG_SYNC_CALL, 1, 3 * mib);
    ASSERT_TRUE(first.Append(held.data(), 100));
    ASSERT_EQ(first.Take(&frame), FrameAssembler::Result::kNeedMore);
    EXPECT_EQ(bound->Held(), held.size());

    // Another large frame does not fit beside it; a small one after it is taken as it is.
    std::string refused = Frame(MSG_SYNC_CALL, 300, 2 * mib);
    std::string stream = refused + Frame(MSG_ASYNC_CALL, 9, 10);
    for (size_t piece : {size_t{5}, size_t{65536}, stream.size()}) {
        FrameAssembler other(MSG_MAX_SIZE);
        other.SetBound(bound);
        std::vector<FrameAssembler::Result> results;
        std::vector<std::string> payloads;
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(other.Append(stream.data() + at, std::min(piece, stream.size() - at)));
            for (FrameAssembler::Result r;
                 (r = other.Take(&frame)) != FrameAssembler::Result::kNeedMore;) {
                results.push_back(r);
                payloads.emplace_back(frame.payload, frame.size);
                EXPECT_EQ(frame.type,
                          r == FrameAssembler::Result::kRefused ? MSG_SYNC_CALL : MSG_ASYNC_CALL);
            }
            if (piece < stream.size()) {  // (one Append of everything makes room for it)
                EXPECT_LE(other.Capacity(), 2 * FrameAssembler::kKeepCapacity) << piece;
            }
        }
        ASSERT_EQ(results, (std::vector<FrameAssembler::Result>{FrameAssembler::Result::kRefused,
                                                                FrameAssembler::Result::kFrame}))
            << piece;
        EXPECT_EQ(other.RefusedSize(), refused.size() - MSG_HEAD_SIZE);
        ASSERT_EQ(payloads[0].size(), FrameAssembler::kRefusedPrefix);
        EXPECT_EQ(payloads[0].substr(0, 3), std::string("\x08\xac\x02", 3));  // call id 300
        pb::Call call;
        ASSERT_TRUE(call.ParseFromString(payloads[1]));
        EXPECT_EQ(call.callid(), 9u);
        EXPECT_EQ(bound->Held(), held.size()) << piece;
    }

    // The held frame completes and is taken; its room and count go back.
    ASSERT_TRUE(first.Append(held.data() + 100, held.size() - 100));
    ASSERT_EQ(first.Take(&frame), FrameAssembler::Result::kFrame);
    size_t room = 0;
    ASSERT_NE(first.Space(&room), nullptr);
    EXPECT_EQ(bound->Held(), 0u);

    // Nothing counted: a frame larger than the whole bound is taken.
    std::string huge = Frame(MSG_SYNC_CALL, 2, 6 * mib);
    ASSERT_TRUE(second.Append(huge.data(), huge.size()));
    ASSERT_EQ(second.Take(&frame), FrameAssembler::Result::kFrame);
    EXPECT_EQ(frame.size + MSG_HEAD_SIZE, huge.size());
    EXPECT_EQ(bound->Held(), huge.size());
}

}  // namespace
}  // namespace Vesk
