// A RecvFileFromHost of a test, bounded: the read runs on a thread of its own and is awaited for
// the proxy's stall bound, one receive slice and a margin for a loaded machine; a read still
// waiting then is released by closing the proxy's read stream, so that a read that would hang fails
// the test instead of holding it.
//
// Threads: call from the test's thread; the read's thread ends before ReadBlock returns.
// Waits: kBlockReadBoundSeconds at most, then at most 10 s for the released read to return (past
// that the test program ends, failed: the read still uses the proxy and the buffer).
#ifndef VESK_TESTS_DESKTOP_SUPPORT_BLOCKREAD_H
#define VESK_TESTS_DESKTOP_SUPPORT_BLOCKREAD_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/protocol/IQuorvaService.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

// Time a block's read may take beyond the stall bound it waits for, on a loaded machine.
constexpr double kBlockLoadMarginSeconds = 2;
// Time a block the service sends whole may take: it waits for nothing.
constexpr double kWholeBlockSeconds = 1;

// How long a block whose head comes at once may take to end, short or stalled.
constexpr double kBlockReadBoundSeconds = IQuorvaService::kBlockStallSeconds +
                                          IQuorvaService::kReceiveSliceSeconds +
                                          kBlockLoadMarginSeconds;

struct BlockRead {
    bool ended;  // false: still waiting after kBlockReadBoundSeconds
    int result;
    double seconds;
};

inline BlockRead ReadBlock(IQuorvaService& proxy, const std::string& package,
                           const std::string& fileId, uint32_t offset, std::vector<uint8_t>& buffer,
                           uint32_t size) {
    auto start = std::chrono::steady_clock::now();
    // A read its stream's close does not end within this is a hang.
    constexpr int kClosedReadEndMs = 10000;
    BorrowingCall<int> read("a block read after its stream's close", kClosedReadEndMs, [&] {
        return proxy.RecvFileFromHost(package, fileId, offset, buffer, size);
    });
    bool ended = read.WaitFor(static_cast<int>(kBlockReadBoundSeconds * 1000));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ended) {
        proxy.CloseReadStreamChannel();
    }
    return {ended, read.Get(), seconds};
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_BLOCKREAD_H
