#include "link/wire/LinkMessage.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "link/wire/LinkCommon.h"
#include "link/wire/MsgSock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SockPair.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;
using test::SockPair;
using Bytes = std::vector<unsigned char>;
namespace link = Vesk::protobuf::link;

Bytes ReadExactly(MsgSock& sock, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        int r = sock.Recv(out.data() + got, static_cast<unsigned int>(n - got), 2);
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

void SendRaw(MsgSock& sock, const Bytes& bytes) {
    ASSERT_EQ(sock.Send(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<unsigned int>(bytes.size())),
              static_cast<int>(bytes.size()));
}

Bytes Head(uint32_t length, unsigned char type) {
    Bytes h = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), type};
    unsigned sum = h[0] + h[1] + h[2] + h[3] + h[4];
    h.push_back(static_cast<unsigned char>(sum >> 8));
    h.push_back(static_cast<unsigned char>(sum));
    return h;
}

TEST(SendMsg, GoldenFrames) {
    SockPair p;
    link::Result result;
    result.set_callid(1);
    ASSERT_EQ(SendMsg(&p.client, MSG_RESULT, result), 0);
    EXPECT_EQ(ReadExactly(*p.accepted, 9), (Bytes{0, 0, 0, 2, 2, 0, 4, 0x08, 0x01}));

    link::Call call;
    call.set_callid(1);
    call.set_methodid(13);
    ASSERT_EQ(SendMsg(&p.client, MSG_SYNC_CALL, call), 0);
    EXPECT_EQ(ReadExactly(*p.accepted, 11), (Bytes{0, 0, 0, 4, 0, 0, 4, 0x08, 0x01, 0x10, 0x0D}));

    link::Result negative;
    negative.set_status(-1);
    ASSERT_EQ(SendMsg(&p.client, MSG_RESULT, negative), 0);
    EXPECT_EQ(ReadExactly(*p.accepted, 19),
              (Bytes{0, 0, 0, 12, 2, 0, 14, 0xA0, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF, 0xFF, 0x01}));

    EXPECT_EQ(Head(300, 0), (Bytes{0, 0, 1, 0x2C, 0, 0, 0x2D}));
}

// An all-default message (a touch at 0,0 on display 0 is one) still makes a frame: field 1
// written as 0, which parses back to the default message.
TEST(SendMsg, AllDefaultMessageIsSent) {
    SockPair p;
    link::Call empty;
    ASSERT_EQ(SendMsg(&p.client, MSG_ASYNC_CALL, empty), 0);
    int type = -1;
    std::vector<char> payload;
    ASSERT_EQ(RecvMsg(p.accepted.get(), &type, payload, 0), 0);
    EXPECT_EQ(type, MSG_ASYNC_CALL);
    EXPECT_EQ(payload, (std::vector<char>{0x08, 0x00}));
    link::Call parsed;
    ASSERT_TRUE(parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_EQ(parsed.callid(), 0u);
    EXPECT_EQ(parsed.methodid(), 0u);
    link::AuthResult auth;  // field 1 is bytes there: the varint is kept as an unknown field
    ASSERT_TRUE(auth.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_TRUE(auth.authresult().empty());
}

TEST(SendMsg, NullSocket) {
    ResetBacklog();
    link::Result r;
    r.set_callid(1);
    EXPECT_EQ(SendMsg(nullptr, MSG_RESULT, r), -1);
    EXPECT_TRUE(BacklogHas("not connect yet"));
}

TEST(RecvMsg, RoundTripAndTypeByte) {
    SockPair p;
    link::Call call;
    call.set_callid(7);
    call.set_params(std::string(2500, 'p'));
    call.set_runinpool(true);
    // A type byte no MessageType names, written by hand: the receiver hands it on as it came.
    const std::string body = call.SerializeAsString();
    Bytes frame = Head(static_cast<uint32_t>(body.size()), 7);
    frame.insert(frame.end(), body.begin(), body.end());
    SendRaw(p.client, frame);
    int type = -1;
    std::vector<char> payload;
    ASSERT_EQ(RecvMsg(p.accepted.get(), &type, payload, 0), 0);
    EXPECT_EQ(type, 7);
    link::Call back;
    ASSERT_TRUE(back.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_EQ(back.callid(), 7u);
    EXPECT_EQ(back.params(), std::string(2500, 'p'));
    EXPECT_TRUE(back.runinpool());
}

TEST(RecvMsg, BadHeadsAreRefused) {
    struct {
        Bytes head;
        const char* record;
    } cases[] = {
        {Head(0, 0), "message size error, message recv failed, size:0"},
        {Head(0x10000001, 0), "message size error, message recv failed, size:268435457"},
        {[] {
             Bytes h = Head(4, 0);
             h[6] += 1;
             return h;
         }(),
         "receive data error: checksum mismatch"},
    };
    for (const auto& c : cases) {
        SockPair p;
        SendRaw(p.client, c.head);
        SendRaw(p.client, {0x55});
        ResetBacklog();
        int type = 42;
        std::vector<char> payload;
        EXPECT_EQ(RecvMsg(p.accepted.get(), &type, payload, 1), -1);
        EXPECT_TRUE(BacklogHas(c.record)) << c.record;
        EXPECT_EQ(type, 42);
        // Exactly the 7 head bytes were taken.
        EXPECT_EQ(ReadExactly(*p.accepted, 1), Bytes{0x55});
    }
}

TEST(RecvMsg, TimeoutAndPeerGone) {
    SockPair p;
    int type;
    std::vector<char> payload;
    ResetBacklog();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RecvMsg(p.accepted.get(), &type, payload, 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(BacklogHas("receive message head error"));

    Bytes partial = Head(100, 0);
    partial.resize(partial.size() + 10, 'x');
    SendRaw(p.client, partial);
    p.client.Close();
    ResetBacklog();
    EXPECT_EQ(RecvMsg(p.accepted.get(), &type, payload, 0), -1);
    EXPECT_TRUE(BacklogHas("receive data error:"));
    EXPECT_FALSE(BacklogHas("receive message head error"));
}

void IgnoreSignal(int) {}

// A large frame interrupted by signals still arrives whole, and frames of two threads never
// interleave.
TEST(SendMsg, FramesStayWholeUnderSignals) {
    struct sigaction sa {};
    sa.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked send returns early
    sigaction(SIGUSR1, &sa, nullptr);
    SockPair p;
    link::Call big;
    big.set_callid(1);
    big.set_params(std::string(4 << 20, 'a'));
    link::Call other;
    other.set_callid(2);
    other.set_params(std::string(1 << 20, 'b'));
    std::atomic<bool> done{false};
    std::atomic<pthread_t> senderThread{0};
    std::thread sender([&] {
        senderThread = pthread_self();
        EXPECT_EQ(SendMsg(&p.client, MSG_SYNC_CALL, big), 0);
        done = true;
    });
    std::thread second([&] { EXPECT_EQ(SendMsg(&p.client, MSG_SYNC_CALL, other), 0); });
    std::thread pester([&] {
        while (!done) {
            pthread_t thread = senderThread;
            if (thread != 0) {
                pthread_kill(thread, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 2; ++i) {
        int type;
        std::vector<char> payload;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(RecvMsg(p.accepted.get(), &type, payload, 0), 0);
        link::Call got;
        ASSERT_TRUE(got.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
        const std::string& want = got.callid() == 1 ? big.params() : other.params();
        EXPECT_EQ(got.params(), want);
    }
    sender.join();
    second.join();
    pester.join();
    signal(SIGUSR1, SIG_DFL);
}

// A handshake read waits through signals to its deadline: a child ending (SIGCHLD, restarted
// calls or not) must not fail a connect.
TEST(RecvMsgUntil, WaitsThroughSignals) {
    struct sigaction sa {};
    sa.sa_handler = IgnoreSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    SockPair p;
    pthread_t receiverThread = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(receiverThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        link::Call call;
        call.set_callid(7);
        SendMsg(&p.client, MSG_SYNC_CALL, call);
    });
    int type = -1;
    std::vector<char> payload;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RecvMsgUntil(p.accepted.get(), &type, payload, start + std::chrono::seconds(5),
                           HANDSHAKE_MAX_SIZE),
              0);
    late.join();
    link::Call got;
    EXPECT_TRUE(got.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    EXPECT_EQ(got.callid(), 7u);
    // Nothing more comes: the wait still ends at its deadline.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        WaitReadable(p.accepted->GetSocketInfo().fd, start + std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    done = true;
    pester.join();
    signal(SIGUSR1, SIG_DFL);
}

// A deadline at either end of the clock: at its beginning the wait has passed at once, at its end
// the wait lasts until the bytes come.
TEST(WaitReadable, DeadlinesAtTheEndsOfTheClock) {
    using Clock = std::chrono::steady_clock;
    SockPair p;
    int fd = p.accepted->GetSocketInfo().fd;
    auto waitUntil = [fd](Clock::time_point deadline) {
        return test::DetachedCall<bool>([fd, deadline] { return WaitReadable(fd, deadline); });
    };
    test::DetachedCall<bool> passed = waitUntil(Clock::time_point::min());
    EXPECT_TRUE(passed.WaitFor(2000));
    test::DetachedCall<bool> far = waitUntil(Clock::time_point::max());
    EXPECT_FALSE(far.WaitFor(300));
    ASSERT_EQ(SendMsg(&p.client, MSG_SYNC_CALL, link::Call()), 0);
    // (a wait that missed its deadline ends with the bytes)
    ASSERT_TRUE(passed.WaitFor(2000));
    EXPECT_FALSE(passed.Get());
    ASSERT_TRUE(far.WaitFor(2000)) << "the bytes that came did not end the wait";
    EXPECT_TRUE(far.Get());
}

size_t VirtualSize() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A frame announcing more than the process may allocate is a failed receive. Under a
// sanitizer the allocator does not throw when memory runs out, and the address space limit
// would not hold its shadow memory: there the case cannot be made.
TEST(RecvMsg, AllocationFailureIsAFailedReceive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's operator new does not throw std::bad_alloc";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    GTEST_SKIP() << "a sanitizer's operator new does not throw std::bad_alloc";
#endif
#endif
    SockPair p;
    SendRaw(p.client, Head(0x10000000, 0));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = VirtualSize() + (64 << 20);
        setrlimit(RLIMIT_AS, &lim);
        int type;
        std::vector<char> payload;
        _exit(RecvMsg(p.accepted.get(), &type, payload, 0) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PackResponse, FillsPayload) {
    link::Result result;
    link::ErrorCode code;
    code.set_code(-2);
    PackResponse(code, result);
    link::ErrorCode back;
    ASSERT_TRUE(back.ParseFromString(result.payload()));
    EXPECT_EQ(back.code(), -2);
    link::Void empty;
    PackResponse(empty, result);
    EXPECT_TRUE(result.payload().empty());
}

// A Call serialized straight into its frame goes out byte for byte as the packed Call did.
TEST(EncodeCallFrame, SameBytesAsThePackedCall) {
    struct Case {
        MessageType type;
        uint32_t callId;
        uint32_t methodId;
        std::string text;  // params: an AuthResult with this text ("" = all default)
        bool runInPool;
    };
    const Case cases[] = {
        {MSG_SYNC_CALL, 1, 7, "ok", false},
        {MSG_SYNC_CALL, 0xFFFFFFFFu, 0x12345, std::string(200, 'p'), true},
        {MSG_SYNC_CALL, 300, 0, "", true},
        {MSG_ASYNC_CALL, 0, 3, std::string(5000, 'x'), false},
        {MSG_ASYNC_CALL, 0, 0, "", false},  // all default: the frame of an empty message
        {MSG_ASYNC_CALL, 0, 0, "", true},
    };
    for (const Case& c : cases) {
        link::AuthResult params;
        params.set_authresult(c.text);
        link::Call call;
        call.set_callid(c.callId);
        call.set_methodid(c.methodId);
        params.SerializeToString(call.mutable_params());
        call.set_runinpool(c.runInPool);
        std::string packed;
        ASSERT_TRUE(EncodeFrame(c.type, call, &packed));
        std::string direct = "stale bytes of an earlier frame";
        ASSERT_TRUE(EncodeCallFrame(c.type, c.callId, c.methodId, params, params.ByteSizeLong(),
                                    c.runInPool, &direct));
        EXPECT_EQ(direct, packed) << c.callId << " " << c.methodId << " " << c.text.size();
    }
}

TEST(EncodeCallFrame, OversizeCallIsRefused) {
    link::AuthResult params;
    std::string frame;
    ResetBacklog();
    EXPECT_FALSE(EncodeCallFrame(MSG_SYNC_CALL, 1, 1, params, MSG_MAX_SIZE, false, &frame));
    EXPECT_TRUE(BacklogHas("message size exceeds limit, message send failed, size:"));
}

// A Result read in place gives what the generated parser gives, or refuses what it refuses.
TEST(ParseResultView, AgreesWithTheGeneratedParser) {
    std::vector<std::string> inputs;
    link::Result full;
    full.set_callid(0xFFFFFFFFu);
    full.set_status(-7);
    full.set_payload(std::string(300, 'r'));
    inputs.push_back(full.SerializeAsString());
    link::Result plain;
    plain.set_callid(5);
    inputs.push_back(plain.SerializeAsString());
    inputs.push_back(std::string("\x08\x00", 2));             // the empty message
    inputs.push_back(full.SerializeAsString() + "\x78\x05");  // unknown field 15
    inputs.push_back(
        std::string("\x12\x05"
                    "ab",
                    4));                       // payload cut short
    inputs.push_back(std::string("\x08", 1));  // value missing
    inputs.push_back(
        std::string("\x12\x01"
                    "a\x12\x02"
                    "bc\x08\x09",
                    9));  // last payload wins
    for (const std::string& bytes : inputs) {
        link::Result expected;
        bool parses = expected.ParseFromString(bytes);
        ResultView view;
        ASSERT_EQ(ParseResultView(bytes.data(), bytes.size(), &view), parses) << bytes.size();
        if (!parses) {
            continue;
        }
        EXPECT_EQ(view.callId, expected.callid());
        EXPECT_EQ(view.status, expected.status());
        EXPECT_EQ(std::string(view.payload == nullptr ? "" : view.payload, view.size),
                  expected.payload());
    }
}

// The readers in place (ParseResultView, SplitBulkField) accept exactly what the generated parser
// accepts, at the edges of the wire format: tag and length sizes, values past 32 bits, field
// number 0, end tags, groups and their depth, wire types that do not exist. The bulk field is
// the Result's payload (2).
TEST(BulkReaders, AcceptWhatTheGeneratedParserAccepts) {
    auto nested = [](int depth) {
        std::string bytes;
        for (int i = 0; i < depth; ++i) {
            bytes += "\x0b";  // group of field 1
        }
        for (int i = 0; i < depth; ++i) {
            bytes += "\x0c";
        }
        return bytes;
    };
    const std::string cases[] = {
        std::string("\x88\x80\x80\x80\x00\x05", 6),                   // tag of 5 bytes
        std::string("\x88\x80\x80\x80\x80\x00\x05", 7),               // tag of 6 bytes
        std::string("\x88\x80\x80\x80\x10\x05", 6),                   // tag past 32 bits
        std::string("\x92\x80\x80\x80\x00\x01x", 7),                  // payload tag of 5 bytes
        std::string("\x12\x80\x80\x80\x80\x10", 6),                   // length 2^32
        std::string("\x12\x81\x80\x80\x80\x10x", 7),                  // length 2^32 + 1
        std::string("\x12\x80\x80\x80\x80\x08", 6),                   // length 2^31
        std::string("\x12\x81\x80\x80\x00x", 6),                      // length of 5 bytes: 1
        std::string("\x12\x81\x80\x80\x80\x00x", 7),                  // length of 6 bytes: 1
        std::string("\x1a\x80\x80\x80\x80\x10", 6),                   // unknown field, length 2^32
        std::string("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10),  // varint of 10 bytes
        std::string("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11),  // of 11 bytes
        std::string("\x08\xff\xff\xff\xff\x1f", 6),                       // callId past 32 bits
        std::string("\xa0\x06\xff\xff\xff\xff\x0f", 7),                   // status -1 in 5 bytes
        std::string("\x02\x00", 2),                                       // field 0
        std::string("\x00", 1),                                           // tag 0
        std::string("\x08\x01\x00", 3),                                   // tag 0 after a field
        std::string("\x0c", 1),                                           // end tag at the top
        std::string("\x0b\x18\x01\x0c", 4),                               // group with a field
        std::string("\x0b\x14", 2),              // group closed by another's end
        std::string("\x0b", 1),                  // group not closed
        std::string("\x0b\x00\x0c", 3),          // tag 0 inside a group
        nested(100),                             // as deep as the parser goes
        nested(101),                             // one deeper
        std::string("\x0e\x00", 2),              // wire type 6
        std::string("\x0f\x00", 2),              // wire type 7
        std::string("\x09\x01\x02", 3),          // fixed64 cut short
        std::string("\x0d\x01\x02\x03\x04", 5),  // fixed32
        std::string("\x12\x01x\x12\x02yz", 7),   // payload twice: the last
        std::string("\x10\x01\x12\x00", 4),      // wrong wire type, empty bulk
    };
    for (const std::string& bytes : cases) {
        std::string hex;
        for (unsigned char c : bytes) {
            char two[4];
            std::snprintf(two, sizeof(two), "%02x ", c);
            hex += two;
        }
        SCOPED_TRACE(hex);
        link::Result expected;
        bool parses = expected.ParseFromString(bytes);

        ResultView view;
        EXPECT_EQ(ParseResultView(bytes.data(), bytes.size(), &view), parses);
        if (parses) {
            EXPECT_EQ(view.callId, expected.callid());
            EXPECT_EQ(view.status, expected.status());
            EXPECT_EQ(std::string(view.payload == nullptr ? "" : view.payload, view.size),
                      expected.payload());
        }

        std::string others;
        const char* bulk = nullptr;
        size_t bulkSize = 0;
        link::Result rest;
        bool splits = SplitBulkField(bytes.data(), bytes.size(), 2, &others, &bulk, &bulkSize) &&
                      rest.ParseFromString(others);
        EXPECT_EQ(splits, parses);
        if (parses && splits) {
            EXPECT_EQ(std::string(bulk == nullptr ? "" : bulk, bulkSize), expected.payload());
            EXPECT_EQ(rest.callid(), expected.callid());
            EXPECT_EQ(rest.status(), expected.status());
            EXPECT_TRUE(rest.payload().empty());
        }
    }
}

// A reply frame whose handler claims more bytes than the room it asked for is refused (nothing
// past the room is sent), and a head longer than the room kept in front of the bytes gets room:
// the frame is still what EncodeFrame makes. The head is a Handshake whose bytes field (3) is
// the bulk field.
TEST(BulkFrames, RoomIsCheckedAndMadeForLongHeads) {
    BulkReplyFrame frame;
    std::memset(frame.Bulk(100), 'b', 100);
    ResetBacklog();
    EXPECT_FALSE(frame.Finish(3, link::Handshake(), 3, 101, 0));
    EXPECT_TRUE(BacklogHas("bulk reply larger than its room"));
    EXPECT_FALSE(frame.Finish(3, link::Handshake(), 3, size_t{1} << 40, 0));

    for (size_t nameSize : {size_t{200}, size_t{260}, size_t{5000}}) {
        SCOPED_TRACE(nameSize);
        link::Handshake head;
        head.set_connectionmode("mode");
        head.set_clientname(std::string(nameSize, 'n'));
        for (size_t size : {size_t{0}, size_t{1000}}) {
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<char>(i * 7);
            }
            link::Handshake whole = head;
            whole.set_authstring(bytes);
            link::Result result;
            result.set_callid(77);
            result.set_payload(whole.SerializeAsString());
            result.set_status(-3);
            std::string expected;
            ASSERT_TRUE(EncodeFrame(MSG_RESULT, result, &expected));
            std::memcpy(frame.Bulk(size), bytes.data(), size);
            ASSERT_TRUE(frame.Finish(77, head, 3, size, -3));
            EXPECT_TRUE(std::string(frame.Data(), frame.Size()) == expected) << size;
            // The same frame again, into the room the long head left.
            std::memcpy(frame.Bulk(size), bytes.data(), size);
            ASSERT_TRUE(frame.Finish(77, head, 3, size, -3));
            EXPECT_TRUE(std::string(frame.Data(), frame.Size()) == expected) << size;
        }
    }
}

// Frames built around bulk bytes (a call's parameters written from the caller's buffer, a
// reply built around the handler's bytes) are byte for byte what the generated serializer and
// EncodeFrame make of the same messages, at sizes around the varint steps and the 128 KiB of
// file data; the bytes split back out where they lie. The message with the bulk field is a
// Result: callId below its payload field 2.
TEST(BulkFrames, SameBytesAsTheGeneratedSerializer) {
    const size_t sizes[] = {0, 1, 127, 128, 16383, 16384, 131071, 131072, 131073};
    const uint32_t heads[] = {0, 1, 70000};  // callId of the head message
    const int32_t statuses[] = {0, -1, 7};
    std::string data(131073, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 + i / 251);
    }
    for (size_t size : sizes) {
        for (uint32_t headId : heads) {
            SCOPED_TRACE("size " + std::to_string(size) + " head " + std::to_string(headId));
            link::Result head;
            head.set_callid(headId);
            link::Result whole = head;
            whole.set_payload(data.substr(0, size));
            std::string serialized = whole.SerializeAsString();

            link::Call call;
            call.set_callid(5);
            call.set_methodid(18);
            call.set_params(serialized);
            call.set_runinpool(true);
            std::string expected, frame;
            ASSERT_TRUE(EncodeFrame(MSG_SYNC_CALL, call, &expected));
            ASSERT_TRUE(EncodeCallFrame(MSG_SYNC_CALL, 5, 18,
                                        BulkParams(head, 2, data.data(), size), true, &frame));
            EXPECT_TRUE(frame == expected);

            for (int32_t status : statuses) {
                link::Result result;
                result.set_callid(9);
                result.set_payload(serialized);
                result.set_status(status);
                ASSERT_TRUE(EncodeFrame(MSG_RESULT, result, &expected));
                BulkReplyFrame reply;
                std::memcpy(reply.Bulk(size + 10), data.data(), size);
                ASSERT_TRUE(reply.Finish(9, head, 2, size, status));
                EXPECT_TRUE(std::string(reply.Data(), reply.Size()) == expected) << status;
            }

            std::string others;
            const char* bulk = nullptr;
            size_t bulkSize = 1;
            ASSERT_TRUE(
                SplitBulkField(serialized.data(), serialized.size(), 2, &others, &bulk, &bulkSize));
            EXPECT_EQ(bulkSize, size);
            if (size > 0) {
                EXPECT_EQ(bulk, serialized.data() + serialized.size() - size);
            }
            link::Result rest;
            ASSERT_TRUE(rest.ParseFromString(others));
            EXPECT_EQ(rest.callid(), headId);
            EXPECT_TRUE(rest.payload().empty());
        }
    }
    // A reply frame of nothing at all carries the explicit empty message, as EncodeFrame's does.
    BulkReplyFrame empty;
    empty.Bulk(0);
    ASSERT_TRUE(empty.Finish(0, link::Result(), 2, 0, 0));
    std::string expected;
    ASSERT_TRUE(EncodeFrame(MSG_RESULT, link::Result(), &expected));
    EXPECT_TRUE(std::string(empty.Data(), empty.Size()) == expected);
}

// A message cut short or with a length beyond its end does not split.
TEST(BulkFrames, MalformedMessagesDoNotSplit) {
    link::Result whole;
    whole.set_callid(3);
    whole.set_payload(std::string(300, 'p'));
    std::string bytes = whole.SerializeAsString();
    std::string others;
    const char* bulk = nullptr;
    size_t size = 0;
    for (size_t cut : {bytes.size() - 1, size_t{3}, size_t{1}}) {
        EXPECT_FALSE(SplitBulkField(bytes.data(), cut, 2, &others, &bulk, &size)) << cut;
    }
    std::string lying = bytes;
    lying[3] = static_cast<char>(0xff);  // the payload's length grows past the end
    EXPECT_FALSE(SplitBulkField(lying.data(), lying.size(), 2, &others, &bulk, &size));
}

}  // namespace
}  // namespace Vesk
