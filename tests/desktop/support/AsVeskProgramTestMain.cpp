// main of the tests of the desktop service's managers (DesktopPeer.h).
#include <gtest/gtest.h>

#include "log/Log.h"
#include "tests/desktop/support/DesktopPeer.h"

int main(int argc, char** argv) {
    return Vesk::test::DesktopPeerMain(argc, argv, [](int count, char** args) {
        Vesk::Logger::Instance().Connect();
        Vesk::Logger::Instance().SetLevel(3);
        testing::InitGoogleTest(&count, args);
        return RUN_ALL_TESTS();
    });
}
