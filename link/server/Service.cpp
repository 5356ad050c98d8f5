// The server base's life: its start on an address (the listening socket, the shared loop and
// its threads) and its stop.
#include "link/server/Service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/server/Service_p.h"
#include "link/wire/FrameAssembler.h"
#include "log/Log.h"

namespace Vesk {

Service::Service(const std::string& name)
    : m_name(name),
      m_peerBytes(std::make_shared<PeerMemoryBound>(
          MAX_SERVER_PEER_BYTES, PEER_BYTES_KEPT_FOR_OWN_USER, PEER_BYTES_KEPT_FOR_ANDROID_SYSTEM)),
      m_threadPool(std::make_unique<VeskThreadPool>(m_poolSize)) {
    MsgSock::IgnorePipeSignal();
}

Service::~Service() {
    StopServer();
}

void Service::StopServer() {
    MsgEventManager* loop = m_loop.exchange(nullptr);
    if (loop != nullptr) {
        loop->Stop();
    }
    {
        // Key exchanges still under way end by their handshake deadline; what they post to the
        // stopped loop is never run.
        std::unique_lock<std::mutex> lock(m_authMutex);
        m_authDone.wait(lock, [this] { return m_authRunning == 0; });
    }
    {
        // The loop's threads run the calls still queued, then end.
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_callsEnding = true;
    }
    std::unique_ptr<VeskThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool.swap(m_threadPool);
    }
    pool.reset();  // runs what is queued, joins the workers
    // Calls held for room on the pool are dropped unrun, as those not read yet are.
    for (auto& entry : m_connections) {
        if (entry.second->heldCall) {
            GiveBackSlot(std::move(entry.second->heldCall));
        }
    }
    std::lock_guard<std::mutex> lock(m_callMutex);
    m_heldConnections.clear();
}

int Service::EstablishEventServer(const SocketInfo_t& address, ServerType type, AuthType authType) {
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (m_inited) {
        Log(kError, LINK_TAG, "service has been init");
        return -1;
    }
    m_authType = authType;
    if (CreateServer(address, type) != 0) {
        return -1;
    }
    m_inited = true;
    m_servedAddrs.insert(address.str());
    return 0;
}

int Service::CreateServer(const SocketInfo_t& address, ServerType type) {
    Log(kDebug, LINK_TAG, "create server: ", address.str());
    auto listenSock = std::make_unique<MsgSock>();
    if (listenSock->Create(0, address.str(), LISTEN_BACKLOG_MAX) != 0) {
        Log(kError, LINK_TAG, "create msg sock failed");
        return -1;
    }
    auto manager = std::make_unique<MsgEventManager>();
    if (manager->Create(64, 500) != 0) {
        Log(kError, LINK_TAG, "create msg event failed");
        return -1;
    }
    if (manager->AddEvent(listenSock.get(), EVENT_ACCEPT, &Service::OnAccept, this) != 0) {
        Log(kError, LINK_TAG, "add event failed");
        return -1;
    }
    manager->SetTick(&Service::OnTick, this);
    if (manager->Share(&Service::OnLoopAfter, &Service::HasReadyCall, this) != 0) {
        Log(kError, LINK_TAG, "create msg event failed");
        return -1;
    }
    m_listenSock = std::move(listenSock);
    m_eventManager = std::move(manager);
    MsgEventManager* loop = m_eventManager.get();
    loop->Start();
    m_loop = loop;
    if (type == SERVER_BACKGROUND) {
        StartLoopThreads(m_callsOnLoop ? 1 : m_poolSize, m_poolSize - 1);
        return 0;
    }
    StartLoopThreads(m_callsOnLoop ? 0 : m_poolSize, m_poolSize);
    loop->Run();
    return 0;
}

// Each thread is one task of the pool for the server's whole life, in the shared loop: the one
// that leads reads the calls. On an idle server it runs a call to run on the pool itself, while
// another takes the lead if anything comes meanwhile, so the call reaches no other thread on its
// way; while calls run, it wakes a waiting thread for each (HasReadyCall). Once the loop has
// stopped, the threads run what is still queued.
void Service::StartLoopThreads(int count, int callLimit) {
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_callWorkers = m_callsOnLoop ? 0 : callLimit;
    }
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (!m_threadPool) {
        return;
    }
    MsgEventManager* loop = m_eventManager.get();
    for (int i = 0; i < count; ++i) {
        m_threadPool->Enqueue([this, loop] {
            loop->Run();
            RunReadyCalls();
        });
    }
}

}  // namespace Vesk
