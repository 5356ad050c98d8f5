// main of the host-side tests of the Android clients and of the desktop service's parts that
// talk to the Android side: the tests run beside a key-service host (HostPeer.h).
#include <gtest/gtest.h>

#include "tests/android/support/HostPeer.h"

int main(int argc, char** argv) {
    return Vesk::test::RunBesideKeyService(argc, argv, [](int count, char** args) {
        testing::InitGoogleTest(&count, args);
        return RUN_ALL_TESTS();
    });
}
