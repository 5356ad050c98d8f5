// A stand-in for the authentication identity service, served in the test's own process at the
// service's real address (so only inside the sandbox): it admits every whitelist client, keeps
// keys like the real one (each handed out once, with its maker as the real one records it, start
// time included), judges processes as the real one does (JudgeProcessSide), and can be told to
// lose the n-th fetch, or to hold every key call unanswered (a key service that admits and then
// never answers).
// Tests of the link authentication use it where the real service would need its processes.
#ifndef VESK_TESTS_SUPPORT_FAKEKEYSERVICE_H
#define VESK_TESTS_SUPPORT_FAKEKEYSERVICE_H

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"

namespace Vesk {
namespace test {

class FakeKeyService : public Service {
public:
    FakeKeyService() : Service(AUTH_IDENTITY_SERVER) {}
    ~FakeKeyService() override {
        HoldCalls(false);
        StopServer();
    }

    // Sets up the host root (Vesk_init's part) and serves; 0 or -1.
    int Serve() {
        VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
        if (paths->Init() != 0) {
            return -1;
        }
        return EstablishEventServer(paths->GetSocketAddress(AUTH_IDENTITY_LINK), SERVER_BACKGROUND,
                                    AUTH_WHITELIST);
    }

    // The n-th GetSK from now (1: the next) answers "" and forgets the key; 0: none.
    void LoseFetch(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loseFetch = n;
    }
    void Admit(bool admit) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_admit = admit;
    }
    // While held, a key call waits (holding up the service's loop) until released.
    void HoldCalls(bool hold) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = hold;
        }
        m_released.notify_all();
    }
    size_t KeysWaiting() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys.size();
    }
    int Created() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_created;
    }
    int Fetched() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fetched;
    }
    // JudgeProcess calls answered.
    int Judged() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_judged;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys.clear();
        m_loseFetch = 0;
        m_created = 0;
        m_fetched = 0;
        m_judged = 0;
        m_admit = true;
    }

protected:
    void Dispatch(Call& call, Result& result) override {
        Vesk::protobuf::auth::StringResult reply;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released.wait(lock, [this] { return !m_hold; });
        if (call.methodid() == AUTH_METHOD_CREATE_SK) {
            Vesk::protobuf::auth::CreateSKParameter request;
            request.ParseFromString(call.params());
            std::string sk = linkauth().GenerateSK();
            m_keys[request.parameter()] = sk;
            // The key's maker as the real service records it: the caller as admitted at accept.
            KeyMaker maker;
            maker.uid = geteuid();
            CallerUid(&maker.uid);
            CallerPid(&maker.pid);
            CallerStartTime(&maker.startTime);
            maker.side = !CallerIsAndroidSide()                    ? KeyMaker::kHost
                         : CallingClass() == CALLER_ANDROID_SYSTEM ? KeyMaker::kAndroidSystem
                                                                   : KeyMaker::kAndroidApp;
            m_makers[request.parameter()] = maker;
            ++m_created;
            reply.set_result(sk);
        } else if (call.methodid() == AUTH_METHOD_GET_SK) {
            Vesk::protobuf::auth::GetSKParameter request;
            request.ParseFromString(call.params());
            auto it = m_keys.find(request.parameter());
            bool lose = m_loseFetch > 0 && --m_loseFetch == 0;
            if (it != m_keys.end()) {
                if (!lose) {
                    const KeyMaker& maker = m_makers[request.parameter()];
                    reply.set_result(it->second);
                    reply.set_makerpid(static_cast<uint32_t>(maker.pid));
                    reply.set_makeruid(maker.uid);
                    reply.set_makerside(maker.side);
                    reply.set_makerstarttime(maker.startTime);
                }
                m_makers.erase(request.parameter());
                m_keys.erase(it);
                ++m_fetched;
            }
        } else if (call.methodid() == AUTH_METHOD_JUDGE_PROCESS) {
            Vesk::protobuf::auth::ProcessParameter request;
            request.ParseFromString(call.params());
            Vesk::protobuf::auth::ProcessSide side;
            side.set_side(JudgeProcessSide(static_cast<pid_t>(request.pid()), request.starttime()));
            ++m_judged;
            PackResponse(side, result);
            return;
        }
        PackResponse(reply, result);
    }
    bool CheckWhitelist(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_admit;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_keys;
    std::map<std::string, KeyMaker> m_makers;
    int m_loseFetch = 0;
    int m_created = 0;
    int m_fetched = 0;
    int m_judged = 0;
    bool m_admit = true;
    bool m_hold = false;
    std::condition_variable m_released;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_FAKEKEYSERVICE_H
