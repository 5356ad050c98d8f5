// The bound of a test's synchronous link call where the test is not about the bound: long
// enough for any answer on a loaded machine, so that only a call that would never end meets it.
#ifndef VESK_TESTS_SUPPORT_CALLBOUND_H
#define VESK_TESTS_SUPPORT_CALLBOUND_H

#include <chrono>

#include "link/client/IService.h"

namespace Vesk {
namespace test {

constexpr std::chrono::milliseconds kCallBoundMs(60000);

// A deadline kCallBoundMs from now.
inline IService::CallDeadline CallBound() {
    return IService::Within(kCallBoundMs);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_CALLBOUND_H
