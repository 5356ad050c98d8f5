// main of the tests of the desktop service's managers (AsVeskProgram.h).
#include <gtest/gtest.h>

#include "log/Log.h"
#include "tests/desktop/support/AsVeskProgram.h"

int main(int argc, char** argv) {
    return Vesk::test::AsVeskProgramMain(argc, argv, [](int count, char** args) {
        // The level first: once connected, the link's own threads log and read it.
        Vesk::Logger::Instance().SetLevel(Vesk::kDebug);
        Vesk::Logger::Instance().Connect();
        testing::InitGoogleTest(&count, args);
        return RUN_ALL_TESTS();
    });
}
