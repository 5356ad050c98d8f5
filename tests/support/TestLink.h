// A small server and proxy pair for link tests. The server admits every whitelist client, and
// both ends stand in for the key exchange of stream channels with the whitelist answer, so
// that streams can be tested without the key service.
//
// Server methods:
//   1 echo: Void{value} -> Void{value + 1}, status 0
//   2 sleep: Void{ms}: sleeps ms, status = ms; counts the sleeps under way (mostSleeping)
//   3 thread: records the handling thread, status 0
//   4 fail: ErrorCode{-7} as payload, status -7
//   5 hold: Void{ms}: waits for Release, at most ms; status 1 when released, else 0
//   6 journal: Void{value}: value appended to Journal(), then sleeps journalDelayMs
#ifndef VESK_TESTS_SUPPORT_TESTLINK_H
#define VESK_TESTS_SUPPORT_TESTLINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/client/IService.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {

namespace pb = Vesk::protobuf::link;

class TestServer : public Service {
public:
    TestServer() : Service("TestServer") {}
    ~TestServer() override { StopServer(); }

    void ServeOwnUserOnly() { EnablePeerCheck(); }
    using Service::HeldForPeers;
    using Service::PooledCalls;
    using Service::SetCallerTable;
    using Service::SetStreamCallers;

    // Written by the test or the server's loop while the other side reads them.
    std::atomic<bool> admit{true};
    std::atomic<int> readStreams{0};
    std::atomic<int> writeStreams{0};
    std::atomic<int> sleeping{0};  // calls of method 2 that arrived
    std::atomic<int> sleepingNow{0};
    std::atomic<int> mostSleeping{0};  // the most calls of method 2 under way at once
    std::atomic<int> holding{0};       // calls of method 5 that arrived
    std::atomic<int> journalDelayMs{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
    std::vector<uint32_t> journal;  // values of method 6, in the order their calls ran
    std::condition_variable released;

    std::vector<std::string> Connected() {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }
    std::vector<std::string> Disconnected() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected;
    }
    std::vector<uint32_t> Journal() {
        std::lock_guard<std::mutex> lock(mutex);
        return journal;
    }
    // Lets the calls of method 5 that are held, and those to come, return.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_released = true;
        }
        released.notify_all();
    }

protected:
    void Dispatch(pb::Call& call, pb::Result& result) override {
        pb::Void in;
        in.ParseFromString(call.params());
        switch (call.methodid()) {
            case 1: {
                pb::Void out;
                out.set_value(in.value() + 1);
                PackResponse(out, result);
                break;
            }
            case 2: {
                ++sleeping;
                int now = ++sleepingNow;
                int most = mostSleeping.load();
                while (now > most && !mostSleeping.compare_exchange_weak(most, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(in.value()));
                --sleepingNow;
                result.set_status(static_cast<int32_t>(in.value()));
                break;
            }
            case 3: {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                break;
            }
            case 4: {
                pb::ErrorCode code;
                code.set_code(-7);
                PackResponse(code, result);
                result.set_status(-7);
                break;
            }
            case 5: {
                // Held until Release, at most in.value() ms: status 1 when released.
                ++holding;
                std::unique_lock<std::mutex> lock(mutex);
                result.set_status(released.wait_for(lock, std::chrono::milliseconds(in.value()),
                                                    [&] { return m_released; })
                                      ? 1
                                      : 0);
                break;
            }
            case 6: {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    journal.push_back(in.value());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(journalDelayMs.load()));
                break;
            }
            default:
                break;
        }
    }
    void OnClientConnected(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        connected.push_back(name);
    }
    void OnClientDisconnected(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        disconnected.push_back(name);
    }
    void OnReadStreamConnected() override { ++readStreams; }
    void OnWriteStreamConnected() override { ++writeStreams; }
    bool CheckWhitelist(int fd) override { return admit; }
    bool CheckAuthString(MsgSock& sock, const std::string&, Deadline) override {
        return CheckAuthWhitelist(sock);
    }

private:
    bool m_released = false;  // guarded by mutex
};

class TestProxy : public IService {
public:
    explicit TestProxy(const std::string& name = "tester") : IService("TestServer", name) {}
    ~TestProxy() override { CloseAllChannels(); }
    using IService::Handshake;

protected:
    bool AuthStringHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) override {
        return WhitelistHandshake(sock, mode, deadline);
    }
};

// A server that the test plays by hand: accepts one proxy on listener and answers its whitelist
// handshake; null when that fails. The test then reads and writes frames on the socket.
inline std::unique_ptr<MsgSock> AcceptWhitelistPeer(MsgSock& listener) {
    std::unique_ptr<MsgSock> sock = listener.Accept();
    if (!sock) {
        return nullptr;
    }
    int type = 0;
    std::vector<char> payload;
    if (RecvMsg(sock.get(), &type, payload, 3) != 0) {
        return nullptr;
    }
    pb::AuthResult ok;
    ok.set_authresult(AUTH_SUCCESS);
    if (SendMsg(sock.get(), MSG_HANDSHAKE, ok) != 0 || sock->Send("\0\0\0\0", 4) != 4) {
        return nullptr;
    }
    return sock;
}

// A server played by hand on a private address: accepts one proxy, answers its handshake, takes
// its first call and hands the socket to answer; joined when it goes.
class HandPlayedPeer {
public:
    explicit HandPlayedPeer(std::function<void(MsgSock&)> answer)
        : m_addr("Domain:" + (m_dir / "peer.sock")) {
        if (m_listener.Create(0, m_addr, 64) != 0) {
            return;
        }
        m_thread = std::thread([this, answer] {
            std::unique_ptr<MsgSock> sock = AcceptWhitelistPeer(m_listener);
            int type = 0;
            std::vector<char> payload;
            if (sock && RecvMsg(sock.get(), &type, payload, 3) == 0) {
                answer(*sock);
            }
        });
    }
    ~HandPlayedPeer() { Join(); }
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    const std::string& Address() const { return m_addr; }

private:
    TempDir m_dir;
    std::string m_addr;
    MsgSock m_listener;
    std::thread m_thread;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_TESTLINK_H
