// The sandbox's sound server: what a client plays comes out of the pipe sink byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "tests/sandbox/Sandbox.h"
#include "tests/sandbox/SoundServer.h"

namespace Vesk {
namespace test {
namespace {

TEST(SoundServer, PlayedPatternReachesThePipeSink) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::unique_ptr<SoundServer> server = SoundServer::Start();
    ASSERT_TRUE(server);
    std::string pattern = SoundServer::Pattern(SoundServer::kSinkBytesPerSecond / 10);
    std::string file = server->Dir() + "/pattern.raw";
    ASSERT_TRUE(Sandbox::WriteFile(file, pattern));
    server->ReadSink(true);
    EXPECT_EQ(Sandbox::RunToEnd({"/usr/bin/paplay", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=2", file},
                                10000),
              0);
    EXPECT_TRUE(server->WaitForPlayed(pattern.size(), 5000));
    EXPECT_TRUE(server->PlayedSound() == pattern) << server->PlayedSound().size() << " bytes";
}

}  // namespace
}  // namespace test
}  // namespace Vesk
