// A client of "quorva" that sends raw calls by method id, for the desktop service's tests of its
// call table. Connects with the link's key exchange; its calls wait as IService's do.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_QUORVARAWCLIENT_H
#define VESK_TESTS_DESKTOP_SUPPORT_QUORVARAWCLIENT_H

#include <string>

#include "desktop/protocol/QuorvaProtocol.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"

namespace Vesk {
namespace test {

class RawClient : public IService {
public:
    explicit RawClient(const std::string& name) : IService(QUORVA_SERVER, name) {}
    ~RawClient() override { CloseAllChannels(); }
    int Connect() {
        return EstablishEventChannel(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK), 5, AUTH_STRING);
    }
    using IService::AsyncCall;
    using IService::SyncCall;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_QUORVARAWCLIENT_H
