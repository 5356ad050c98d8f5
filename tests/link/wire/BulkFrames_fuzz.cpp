// Feeds arbitrary bytes to the bulk path's readers and writers and holds each to what the
// generated parser and EncodeFrame make of the same bytes: ParseResultView and SplitBulkField
// accept exactly what the generated parser accepts and give the same fields; the frames built
// around bulk bytes (BulkParams through EncodeCallFrame, BulkReplyFrame) are byte for byte the
// frames EncodeFrame makes of the same messages. Two messages carry the bulk field: a Result
// (payload, field 2, after a varint) and a Handshake (authString, field 3, after two strings).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/wire/LinkMessage.h"

namespace {

namespace link = Vesk::protobuf::link;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string View(const char* data, size_t size) {
    return data == nullptr ? std::string() : std::string(data, size);
}

// The call frame of params with its bulk field written from bulk, against the Call packed
// whole; and the reply frame built around bulk, against the Result packed whole.
void CheckFrames(const google::protobuf::MessageLite& head, uint32_t field, const std::string& bulk,
                 const std::string& whole, uint32_t callId, uint32_t methodId, int32_t status,
                 bool runInPool, size_t extraRoom) {
    link::Call call;
    call.set_callid(callId);
    call.set_methodid(methodId);
    call.set_params(whole);
    call.set_runinpool(runInPool);
    std::string expected, frame;
    bool encoded = Vesk::EncodeFrame(Vesk::MSG_SYNC_CALL, call, &expected);
    bool built = Vesk::EncodeCallFrame(Vesk::MSG_SYNC_CALL, callId, methodId,
                                       Vesk::BulkParams(head, field, bulk.data(), bulk.size()),
                                       runInPool, &frame);
    Check(encoded == built);
    Check(!encoded || frame == expected);

    link::Result result;
    result.set_callid(callId);
    result.set_payload(whole);
    result.set_status(status);
    encoded = Vesk::EncodeFrame(Vesk::MSG_RESULT, result, &expected);
    static Vesk::BulkReplyFrame reply;
    char* room = reply.Bulk(bulk.size() + extraRoom);
    if (!bulk.empty()) {
        std::memcpy(room, bulk.data(), bulk.size());
    }
    built = reply.Finish(callId, head, field, bulk.size(), status);
    Check(encoded == built);
    Check(!encoded || std::string(reply.Data(), reply.Size()) == expected);
    // More bytes than the room asked for never make a frame.
    reply.Bulk(bulk.size());
    Check(!reply.Finish(callId, head, field, bulk.size() + 1 + extraRoom, status));
    reply.Trim(1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);

    // A Result, read in place and split around its payload.
    link::Result result;
    bool parses = result.ParseFromArray(bytes, static_cast<int>(size));
    Vesk::ResultView view;
    Check(Vesk::ParseResultView(bytes, size, &view) == parses);
    std::string others;
    const char* bulk = nullptr;
    size_t bulkSize = 0;
    link::Result rest;
    bool splits = Vesk::SplitBulkField(bytes, size, 2, &others, &bulk, &bulkSize) &&
                  rest.ParseFromString(others);
    Check(splits == parses);
    if (parses) {
        Check(view.callId == result.callid() && view.status == result.status() &&
              View(view.payload, view.size) == result.payload());
        Check(View(bulk, bulkSize) == result.payload() && rest.payload().empty() &&
              rest.callid() == result.callid() && rest.status() == result.status());
        link::Result head;
        head.set_callid(result.callid());
        link::Result whole = head;
        whole.set_payload(result.payload());
        CheckFrames(head, 2, result.payload(), whole.SerializeAsString(), result.callid(),
                    static_cast<uint32_t>(result.status()), result.status(),
                    (result.callid() & 1) != 0, size % 7);
    }

    // A Handshake, split around its authString.
    link::Handshake handshake;
    parses = handshake.ParseFromArray(bytes, static_cast<int>(size));
    link::Handshake handshakeRest;
    splits = Vesk::SplitBulkField(bytes, size, 3, &others, &bulk, &bulkSize) &&
             handshakeRest.ParseFromString(others);
    Check(splits == parses);
    if (parses) {
        Check(View(bulk, bulkSize) == handshake.authstring() &&
              handshakeRest.authstring().empty() &&
              handshakeRest.connectionmode() == handshake.connectionmode() &&
              handshakeRest.clientname() == handshake.clientname());
        link::Handshake head;
        head.set_connectionmode(handshake.connectionmode());
        head.set_clientname(handshake.clientname());
        link::Handshake whole = head;
        whole.set_authstring(handshake.authstring());
        CheckFrames(head, 3, handshake.authstring(), whole.SerializeAsString(),
                    static_cast<uint32_t>(size), static_cast<uint32_t>(size * 31),
                    -static_cast<int32_t>(size % 5), size % 2 == 0, size % 3);
    }
    return 0;
}
