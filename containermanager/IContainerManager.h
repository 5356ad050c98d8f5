// Client proxy of the container manager: one call of its protocol per operation, each sent
// with runInPool false and a default request. The desktop integration service makes one with
// the client name "quorvaservice", the name whose disconnect makes the manager stop the
// container; destroying a connected proxy is such a disconnect.
//
// Threads: any thread may call; concurrent calls are matched to their replies by the link.
// Ownership: the proxy owns its connection (in the base); results are plain values.
// Peer gone: a waiting call returns its failure value (-1, or an empty list from GetBinds)
// with one record; Reconnect is not overridden, so every later call fails too until the
// owner makes a new proxy.
// Waits: Connect retries the socket every 100 ms until the manager listens, for the seconds
// given (its two attempts together), and awaits each answer of the handshake at most
// CLIENT_HANDSHAKE_SECONDS; both its attempts end once its abandon flag is set, and, given a time
// until, by then; synchronous calls wait for their reply (a start waits for the manager's script
// steps, each bounded there), until the reply or the loss of the link, or, given a deadline, until
// it has passed (-1 with a record; the manager still runs the step, save a start: that one it drops
// once this client asks for a stop, or its link ends).
#ifndef VESK_CONTAINERMANAGER_ICONTAINERMANAGER_H
#define VESK_CONTAINERMANAGER_ICONTAINERMANAGER_H

#include <atomic>
#include <string>
#include <vector>

#include "link/client/IService.h"

namespace Vesk {

class IContainerManager : public IService {
public:
    // The bounds of the calls given no deadline: a restart waits for the steps queued before it
    // and its own (each bounded by the manager); the bind list is answered at once.
    static constexpr int kRestartAnswerMs = 600000;
    static constexpr int kGetBindsAnswerMs = 10000;

    explicit IContainerManager(const std::string& clientName);
    ~IContainerManager() override { CloseAllChannels(); }

    // 0 when the event connection is up; -1 when two attempts failed (handshake or keys). The
    // attempts together wait for the manager at most timeoutSeconds (0: one try each; a negative
    // count is refused), and none goes on once abandon (when not null) is set, nor past until.
    int Connect(int timeoutSeconds, const std::atomic<bool>* abandon = nullptr,
                Deadline until = Deadline::max());

    // 0 when the container runs (restarted or created), -1 otherwise, when the call failed or
    // when its deadline (when given) passed first.
    int StartContainer(const CallDeadline& deadline);
    // 0 when the call went through, whatever the step did; -1 when the call failed or its
    // deadline (when given) passed first.
    int StopContainer(const CallDeadline& deadline);
    // Bounded by kRestartAnswerMs.
    int RestartContainer();
    int RemoveContainer(const CallDeadline& deadline);
    int RemoveImage(const CallDeadline& deadline);
    // The manager's bind list; empty also when the call failed (bounded by kGetBindsAnswerMs).
    std::vector<std::string> GetBinds();
    // One-way: always 0.
    int StopContainerManager();

private:
    // One synchronous call with a default request: 0 (the reply's code in *code when given),
    // or -1 with one record, failText followed by the link status, when the call failed.
    int CallForCode(uint32_t methodId, const char* failText, int* code,
                    const CallDeadline& deadline);
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_ICONTAINERMANAGER_H
