// Text constants shared by every part of the link: address markers, connection modes and the
// answers of the authentication exchange.
#ifndef VESK_LINK_WIRE_LINKCOMMON_H
#define VESK_LINK_WIRE_LINKCOMMON_H

#include <cstddef>
#include <string>

namespace Vesk {

const std::string DOMAIN_PREFIX = "Domain:";
const std::string TCPIP_PREFIX = "Tcpip:";

const std::string EVENT_CONNECTION = "vesk-event-connection:";
const std::string READ_CONNECTION = "vesk-read-connection:";
const std::string WRITE_CONNECTION = "vesk-write-connection:";

// How the two ends of a connection prove themselves: both with one-time auth strings, or the
// server admits the peer by the path of its executable.
enum AuthType : int {
    AUTH_STRING = 0,
    AUTH_WHITELIST = 1,
};

const std::string AUTH_SUCCESS = "AuthSuccess";
const std::string AUTH_FAIL = "AuthFail";

// Limits of a connection that is not authenticated yet: the largest handshake frame, the time
// the server gives a new connection for its whole handshake, and the time a client waits for
// each answer of the server during its handshake.
constexpr unsigned int HANDSHAKE_MAX_SIZE = 4096;
constexpr int SERVER_HANDSHAKE_SECONDS = 3;
constexpr int CLIENT_HANDSHAKE_SECONDS = 10;
// How long a client of the Android side waits for one of its services to take the connection,
// once the Android side has booted (or announced the window the service is for): no connect
// waits without end, and the owner's stop, through its abandon flag, ends the wait sooner.
constexpr int ANDROID_CONNECT_SECONDS = 60;

// Limits that keep one peer from holding up a server or growing it without end:
// - new connections whose handshake is still under way, per peer user id (SO_PEERCRED at
//   accept); beyond it that user's new connections are closed at once;
// - the time a frame on an established connection may stay incomplete with no byte of it
//   arriving;
// - the time a send to a peer may make no progress, and the bytes that may wait to go out to
//   one peer before another frame is refused (one frame of any size is always taken).
// Either failure drops that connection. The listen backlog is the system's maximum (the kernel
// cuts the value to it).
constexpr int MAX_PENDING_HANDSHAKES_PER_USER = 32;
constexpr int FRAME_ASSEMBLY_SECONDS = 5;
constexpr int SEND_STALL_SECONDS = 3;
constexpr size_t MAX_QUEUED_SEND_BYTES = 64u << 20;
// The bytes one server holds for all its peers at once: frames in assembly (counted as their
// bytes arrive, never by the length a head announces, twice over for the call parsed from
// them), calls parsed from them until their run ends, and replies being sent or waiting to go
// out, on every connection together. A frame or
// a reply that would pass it is refused (a synchronous caller is answered with status -1, the
// connection goes on); a peer whose queued replies cannot grow within it is dropped. Frames of
// at most FrameAssembler::kKeepCapacity and replies of at most SMALL_REPLY_BYTES, which every
// connection may hold on its own, are always taken.
// Peers fall in three classes by what the kernel tells of them at accept: the server's own
// user's processes and root's; the Android side's system processes; the Android side's
// applications (a user id whose application number, the id modulo ANDROID_PER_USER_RANGE as
// the Android side sees it, is ANDROID_FIRST_APP_ID or above: isolated and app-zygote
// processes, 90000 to 99999, are applications too) and any other peer. The first
// two each keep a share of the bound that no other class can take; the applications share
// what is left. A frame or reply of the first two classes is taken whatever its size while
// nothing else is held.
constexpr size_t MAX_SERVER_PEER_BYTES = 256u << 20;
constexpr size_t PEER_BYTES_KEPT_FOR_OWN_USER = 64u << 20;
constexpr size_t PEER_BYTES_KEPT_FOR_ANDROID_SYSTEM = 64u << 20;
// The connections the link servers of one process hold for their peers at once (descriptors are
// the process's): MAX_PEER_CONNECTIONS, or half the process's RLIMIT_NOFILE when that is lower.
// The server's own user and root, and the Android side's system processes, each keep a room no
// other class can take (a quarter of the bound each at most); the other peers share the rest,
// the applications' room, in which each peer user id (an Android application) holds at most
// PEER_CONNECTIONS_PER_ANDROID_APP (an eighth of that room at most), so that no application
// takes the links of the others. No server of the system admits an application at all (its
// table has no row for one: Service.h), so this share is a second wall.
// A connection beyond its class's room or its user id's share is closed at accept.
constexpr int MAX_PEER_CONNECTIONS = 512;
constexpr int PEER_CONNECTIONS_KEPT_FOR_OWN_USER = 128;
constexpr int PEER_CONNECTIONS_KEPT_FOR_ANDROID_SYSTEM = 128;
constexpr int PEER_CONNECTIONS_PER_ANDROID_APP = 32;
constexpr unsigned int ANDROID_PER_USER_RANGE = 100000;
constexpr unsigned int ANDROID_FIRST_APP_ID = 10000;
constexpr size_t SMALL_REPLY_BYTES = 64u << 10;
// Once a server has been quiet (no connection made or lost, no call received) for this long
// after any activity, the memory its peers left free goes back to the system.
constexpr int TRIM_AFTER_QUIET_MS = 1000;
constexpr int LISTEN_BACKLOG_MAX = 0x7fffffff;

// Limits of the calls a server runs on its pool, counted from the call's arrival to the end of
// its run: per connection and for the whole server, in calls and in bytes of call payload (one
// call of any size up to MSG_MAX_SIZE is always taken when none is counted, but from the
// applications' class, which the server's bound for its peers limits as well). Of the server's
// bounds, the server's own user and root, and the Android side's system processes, each keep a
// share that no other class can take (by the classes of MAX_SERVER_PEER_BYTES), so that one
// class's flood of calls leaves the others theirs. A synchronous call beyond them is refused
// with a record: it is answered at once with status -1, nothing of it runs, and the connection
// and every other caller go on. A one-way call beyond them is held, and its connection is read
// no further until a pooled call ends and it is taken: the connection's later calls,
// synchronous ones too, wait in its socket meanwhile, and are read, in order, after it. The
// calls of one connection never run on every call worker at once: one worker is always left
// for the others.
constexpr int MAX_POOLED_CALLS_PER_CONNECTION = 64;
constexpr size_t MAX_POOLED_BYTES_PER_CONNECTION = 64u << 20;
constexpr int MAX_POOLED_CALLS = 256;
constexpr size_t MAX_POOLED_BYTES = 256u << 20;
constexpr int POOLED_CALLS_KEPT_FOR_OWN_USER = 64;
constexpr int POOLED_CALLS_KEPT_FOR_ANDROID_SYSTEM = 64;
constexpr size_t POOLED_BYTES_KEPT_FOR_OWN_USER = 64u << 20;
constexpr size_t POOLED_BYTES_KEPT_FOR_ANDROID_SYSTEM = 64u << 20;

// Tag of every record of the link framework.
constexpr const char LINK_TAG[] = "VeskLink";

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_LINKCOMMON_H
