// Private to the Android clients: the call-and-check shape their operations share. Each
// operation keeps its own method id, pool flag and record text; what is passed as `what` is
// the part of the record that names the operation.
//
// Threads: as the proxy's SyncCall and AsyncCall; the helpers keep no state.
#ifndef VESK_ANDROID_PROXYCALLS_P_H
#define VESK_ANDROID_PROXYCALLS_P_H

#include <cstdint>

#include "link/client/IService.h"
#include "log/Log.h"

namespace Vesk {
namespace android_p {

// One synchronous call, ended by its deadline; false, with the record "fail to call <what>
// method" (level 6), when the call itself failed (a deadline that passed included). reply is
// written by the link only on a good reply.
inline bool SyncCallOrLog(IService& proxy, const char* tag, uint32_t method,
                          const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite* reply, bool runInPool, const char* what,
                          const IService::CallDeadline& deadline) {
    if (proxy.SyncCall(method, request, reply, runInPool, deadline) != 0) {
        Log(kError, tag, "fail to call ", what, " method");
        return false;
    }
    return true;
}

// One one-way call; a send that fails is logged "<what> async call error, ret <ret>" (level 6).
inline void AsyncCallOrLog(IService& proxy, const char* tag, uint32_t method,
                           const google::protobuf::MessageLite& request, bool runInPool,
                           const char* what) {
    int ret = proxy.AsyncCall(method, request, runInPool);
    if (ret < 0) {
        Log(kError, tag, what, " async call error, ret ", ret);
    }
}

}  // namespace android_p
}  // namespace Vesk

#endif  // VESK_ANDROID_PROXYCALLS_P_H
