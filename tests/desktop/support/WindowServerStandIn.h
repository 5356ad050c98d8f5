// A stand-in for a window process's protocol server, served in the test's own process on the
// link name "window<slot>" (so only inside the sandbox, with the key service up): it journals
// every call as "<method id> <request in text form>" (only the fields that are set) and
// answers the two synchronous methods with the values a test set; the save-path answer can be
// made to take its time, as a user who thinks.
//
// Threads: the handlers run on the server's loop thread; m_mutex guards the journal, the
// client names and the answers.
// Ownership: the test owns it; destroying it stops the server, which drops its clients.
// Waits: WaitForCalls as long as it is told.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_WINDOWSERVERSTANDIN_H
#define VESK_TESTS_DESKTOP_SUPPORT_WINDOWSERVERSTANDIN_H

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "IApplicationInstance/h/IApplicationInstance.pb.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

class WindowServerStandIn : public Service {
public:
    explicit WindowServerStandIn(int slot)
        : Service(APPLICATION_INSTANCE_SERVER), m_link(WindowLinkName(slot)) {}
    ~WindowServerStandIn() override { StopServer(); }

    std::string Address() const {
        return VeskFileSystemHelper::GetInstance()->GetSocketAddress(m_link);
    }
    int Serve() { return EstablishEventServer(Address(), SERVER_BACKGROUND, AUTH_STRING); }

    void SetAnswers(const std::string& savePath, int displayRet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_savePath = savePath;
        m_displayRet = displayRet;
    }
    // How long the save-path question waits before its answer (on the server's loop thread,
    // holding no lock).
    void SetSaveDelay(int ms) { m_saveDelayMs.store(ms); }
    // How many save-path questions have arrived, counted before their delay.
    int SaveQuestions() const { return m_saveQuestions.load(); }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Clients() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clients;
    }
    // The journal once it holds count calls, or as it is after timeoutMs.
    std::vector<std::string> WaitForCalls(size_t count, int timeoutMs = 5000) {
        WaitUntil([&] { return Calls().size() >= count; }, timeoutMs);
        return Calls();
    }

protected:
    void Dispatch(Call& call, Result& result) override {
        namespace pb = Vesk::protobuf::iapplicationinstance;
        if (call.methodid() == WINDOW_GET_USER_SAVE_PATH) {
            ++m_saveQuestions;
            if (m_saveDelayMs.load() > 0) {
                usleep(static_cast<useconds_t>(m_saveDelayMs.load()) * 1000);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        switch (call.methodid()) {
            case WINDOW_CLOSE_WINDOW:
                text = Parsed<pb::CloseWindow>(call);
                break;
            case WINDOW_SET_DISPLAY_INFO: {
                text = Parsed<pb::DisplayInfo>(call);
                pb::DisplayInfoRet reply;
                reply.set_ret(m_displayRet);
                PackResponse(reply, result);
                break;
            }
            case WINDOW_ACTIVE_WINDOW:
                text = Parsed<pb::ActiveWindow>(call);
                break;
            case WINDOW_GET_USER_SAVE_PATH: {
                text = Parsed<pb::UserSavePath>(call);
                pb::UserSavePath reply;
                reply.set_filepath(m_savePath);
                PackResponse(reply, result);
                break;
            }
            case WINDOW_UPDATE_SHARE_RESULT:
            case WINDOW_UPDATE_SHARE_PROGRESS:
                text = Parsed<pb::ShareFileInfo>(call);
                break;
            case WINDOW_PAUSE_WINDOW_DISPLAY:
                text = Parsed<pb::PauseWindowDisplay>(call);
                break;
            default:
                text = "<unassigned>";
                break;
        }
        m_calls.push_back(std::to_string(call.methodid()) + " " + text);
    }
    void OnClientConnected(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.push_back(name);
    }

private:
    template <typename Message>
    static std::string Parsed(const Call& call) {
        Message message;
        if (!message.ParseFromString(call.params())) {
            return "<unparsed>";
        }
        return message.ShortDebugString();
    }

    std::string m_link;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_clients;
    std::string m_savePath;
    int m_displayRet = 0;
    std::atomic<int> m_saveDelayMs{0};
    std::atomic<int> m_saveQuestions{0};
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_WINDOWSERVERSTANDIN_H
