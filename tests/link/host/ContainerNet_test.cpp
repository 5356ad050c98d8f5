/*
 * Tests the container networking helpers. NetmaskFromPrefix and Ipv4ToInt are checked as pure
 * functions. GetContainerIp runs the container script's "getip" verb, set up through
 * Sandbox::SetVerbOutput, and keeps the answer only if it is a well-formed IPv4 address inside a
 * subnet of the routes given to Sandbox::UseNetwork. CheckNet follows the script's exit status,
 * and ExecuteCommand gathers the script's output up to kMaxCommandOutput. Sandbox::ScriptCalls
 * records the verbs each test ran, and BacklogHas checks the log lines a rejection leaves.
 */
#include "link/host/ContainerNet.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;
using test::Sandbox;

class ContainerNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's tests rewrite the script's answers and the routes, so outside the sandbox
        // they stop before touching the host.
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // Clears the verb answers and the recorded calls, so ScriptCalls in each test lists only
        // that test's calls; ResetBacklog empties the captured log the same way.
        Sandbox::ResetScript();
        ResetBacklog();
    }
};

// A prefix becomes that many leading one bits, clamped at both ends: a negative prefix gives 0 and
// 33 gives all ones, e.g. 24 gives 0xFFFFFF00.
TEST(NetmaskTest, LeadingOneBits) {
    struct Case {
        int prefix;
        unsigned int mask;
    } cases[] = {{0, 0},
                 {-1, 0},
                 {8, 0xFF000000u},
                 {24, 0xFFFFFF00u},
                 {31, 0xFFFFFFFEu},
                 {32, 0xFFFFFFFFu},
                 {33, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<unsigned int>(NetmaskFromPrefix(c.prefix)), c.mask) << c.prefix;
    }
}

// Any non-digit separates the four numbers, and each must fit in a byte. Leading zeros are read as
// decimal, so "010" is 10 (0x0A), not octal 8. Any other text, including too few or too many
// parts, yields 0.
TEST(Ipv4ToIntTest, FourNumbersAnySeparatorElseZero) {
    struct Case {
        std::string text;
        unsigned int value;
    } cases[] = {
        {"1.2.3.4", 0x01020304u},
        {"1x2y3z4", 0x01020304u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"010.000.002.015", 0x0A00020Fu},
        {"1.2.3", 0},
        {"", 0},
        {"1.2.3.4.5", 0},
        {"a.b.c.d", 0},
        {"99999999999999999999.1.1.1", 0},  // out of range: no exception, no address
        {std::string(100000, '7'), 0},      // long outside text is refused, not recursed on
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<unsigned int>(Ipv4ToInt(c.text)), c.value) << c.text.substr(0, 40);
    }
}

TEST_F(ContainerNetTest, ContainerIpIsAcceptedOnlyWhenWellFormedAndLocal) {
    // Only the /24 makes 10.0.2.x local; the default route does not count as a network.
    ASSERT_EQ(Sandbox::UseNetwork({"10.0.2.0/24 dev lo", "default dev lo"}), 0);
    // Exactly one trailing line feed is taken off the script's output. A second one, or a carriage
    // return before it, stays in the text and makes it invalid, as the expected log records show.
    struct Case {
        std::string output;
        std::string ip;
        // The log line a rejection must leave, or nullptr when the case is accepted and no record
        // is checked.
        const char* record;
    } cases[] = {
        {"10.0.2.15\n", "10.0.2.15", nullptr},
        {"10.0.2.15", "10.0.2.15", nullptr},
        {"010.000.002.015\n", "010.000.002.015", nullptr},
        {"10.0.2.15\n\n", "", "Not a Valid ip:10.0.2.15\n"},
        {"10.0.2.15\r\n", "", "Not a Valid ip:10.0.2.15\r"},
        {"256.1.1.1\n", "", "Not a Valid ip:256.1.1.1"},
        {"1.2.3\n", "", "Not a Valid ip:1.2.3"},
        {"1.2.3.4.5\n", "", "Not a Valid ip:1.2.3.4.5"},
        {"", "", "Not a Valid ip:"},
        {std::string(200000, '1') + "\n", "", "Not a Valid ip:111"},
        {"10.0.3.15\n", "", "Container ip is not a local ip:10.0.3.15"},
    };
    for (const Case& c : cases) {
        ResetBacklog();
        Sandbox::SetVerbOutput("getip", c.output);
        EXPECT_EQ(GetContainerIp(), c.ip) << c.output.substr(0, 40);
        if (c.record != nullptr) {
            EXPECT_TRUE(BacklogHas(c.record)) << c.record;
        }
    }
    // Every case, accepted or not, runs the getip verb exactly once.
    EXPECT_EQ(Sandbox::ScriptCalls(), std::vector<std::string>(std::size(cases), "getip"));
}

TEST_F(ContainerNetTest, OnlyTheDefaultRouteMeansNothingIsLocal) {
    ASSERT_EQ(Sandbox::UseNetwork({"default dev lo"}), 0);
    EXPECT_EQ(GetContainerIp(), "");  // the script's default answer, 10.0.2.15
    EXPECT_TRUE(BacklogHas("Container ip is not a local ip:10.0.2.15"));
}

TEST_F(ContainerNetTest, RouteWordsThatAreNotNetworksAreSkipped) {
    ASSERT_EQ(Sandbox::UseNetwork({"unreachable 10.9.0.0/16", "blackhole 0.0.0.0/1",
                                   "10.8.0.5 dev lo", "192.168.7.0/24 dev lo"}),
              0);
    EXPECT_TRUE(IsInLocalSubnet("10.8.0.5"));  // a host route counts as /32
    EXPECT_FALSE(IsInLocalSubnet("10.8.0.6"));
    EXPECT_FALSE(IsInLocalSubnet("10.9.1.1"));
    EXPECT_FALSE(IsInLocalSubnet("0.0.0.1"));
    EXPECT_TRUE(IsInLocalSubnet("192.168.7.200"));
    EXPECT_FALSE(IsInLocalSubnet("192.168.8.1"));
    EXPECT_FALSE(IsInLocalSubnet("not an address"));
}

TEST_F(ContainerNetTest, CheckNetFollowsTheScriptsExitStatus) {
    // True when check_net exits 0, the script's default; any other status, such as 3, gives false.
    EXPECT_TRUE(CheckNet());
    Sandbox::SetVerbExit("check_net", 3);
    EXPECT_FALSE(CheckNet());
    EXPECT_EQ(Sandbox::ScriptCalls(), (std::vector<std::string>{"check_net", "check_net"}));

    const std::string off = CONTAINER_SCRIPT + ".off";
    // With the script renamed away, the shell cannot find it; CheckNet turns false and
    // ExecuteCommand returns empty. The rename is undone before the test ends so later tests find
    // the script.
    ASSERT_EQ(rename(CONTAINER_SCRIPT.c_str(), off.c_str()), 0);
    EXPECT_FALSE(CheckNet());  // the shell's 127
    EXPECT_EQ(ExecuteCommand(GET_IP_COMMAND), "");
    ASSERT_EQ(rename(off.c_str(), CONTAINER_SCRIPT.c_str()), 0);
}

TEST_F(ContainerNetTest, ExecuteCommandCollectsAllOutput) {
    std::string big(5000, 'x');
    Sandbox::SetVerbOutput("getip", "first line\n" + big + "\nlast");
    EXPECT_EQ(ExecuteCommand(GET_IP_COMMAND), "first line\n" + big + "\nlast");

    // A script that will not stop talking is cut off at the limit.
    Sandbox::SetVerbOutput("getip", std::string(2 * kMaxCommandOutput, 'y'));
    // The cut may overshoot the limit by less than 1024 bytes, so the bound is a range rather than
    // an exact size.
    std::string cut = ExecuteCommand(GET_IP_COMMAND);
    EXPECT_GE(cut.size(), kMaxCommandOutput);
    EXPECT_LT(cut.size(), kMaxCommandOutput + 1024);
    EXPECT_TRUE(BacklogHas("command output over limit"));
}

}  // namespace
}  // namespace Vesk
