// FUSE inside the sandbox: a libfuse 2 file system mounts with the options a client of the
// system uses, serves reads, and its mount ends with its process.
#include "tests/sandbox/FuseMount.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {
namespace {

TEST(FuseMount, AMountServesAndGoesWithItsProcess) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::string why;
    ASSERT_TRUE(FuseMount::Usable(&why)) << why;
    std::string point = Sandbox::MakeTempDir();
    ASSERT_FALSE(point.empty());
    EXPECT_EQ(FuseMount::MountLine(point), "");

    std::unique_ptr<ChildProcess> fs = ChildProcess::Start({VESK_FUSE_PROBE, point});
    ASSERT_TRUE(fs);
    std::string line = FuseMount::WaitForMount(point, 10000);
    ASSERT_NE(line, "") << "no mount on " << point;
    EXPECT_EQ(line.rfind("veskprobe " + point + " fuse.veskprobe ", 0), 0u) << line;
    EXPECT_EQ(Sandbox::ReadFile(point + "/hello"), "hello through FUSE\n");

    fs->Stop();
    EXPECT_TRUE(FuseMount::WaitForUnmount(point, 5000)) << FuseMount::MountLine(point);
}

TEST(FuseMount, UnmountDetachesAMountWhoseServerHangs) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::string point = Sandbox::MakeTempDir();
    std::unique_ptr<ChildProcess> fs = ChildProcess::Start({VESK_FUSE_PROBE, point});
    ASSERT_TRUE(fs);
    ASSERT_NE(FuseMount::WaitForMount(point, 10000), "");
    kill(fs->Pid(), SIGSTOP);  // a server that answers nothing any more
    EXPECT_EQ(FuseMount::Unmount(point), 0);
    EXPECT_EQ(FuseMount::MountLine(point), "");
    kill(fs->Pid(), SIGCONT);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
