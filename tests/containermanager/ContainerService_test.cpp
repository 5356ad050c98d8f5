// The container service against the sandbox's stand-in script: which verbs each step runs, in
// which order, and the state word each outcome leaves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "containermanager/ContainerService.h"
#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {
namespace {

using Calls = std::vector<std::string>;

// Names the four public steps so each case in the table can list them as plain data.
enum class Op { START, STOP, RESTART, REMOVE };

// Calls the service method that matches op and returns its state. Every listed value returns
// inside the switch, so the last return is reached only by a value outside the enum.
ContainerState RunOp(ContainerService& service, Op op) {
    switch (op) {
        case Op::START:
            return service.Start();
        case Op::STOP:
            return service.Stop();
        case Op::RESTART:
            return service.Restart();
        case Op::REMOVE:
            return service.Remove();
    }
    return CONTAINER_NONE;
}

class ContainerServiceTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp skips the test body. The script is reset so that verb exits and
    // recorded calls from an earlier test cannot leak into this one.
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        Sandbox::ResetScript();
    }
    // Resetting again means later tests start with every verb at its default exit.
    void TearDown() override { Sandbox::ResetScript(); }
};

TEST_F(ContainerServiceTest, EachStepRunsItsVerbsAndLeavesItsState) {
    struct Case {
        const char* name;
        std::vector<Op> before;  // run first with every verb succeeding
        // Pairs of verb name and exit status, set only for the step under test. Verbs not listed
        // keep their default exit, and the first case shows that the default succeeds.
        std::vector<std::pair<const char*, int>> exits;
        Op op;
        ContainerState result;
        // The verbs the script records during op alone, in call order.
        Calls calls;
    } cases[] = {
        {"start, container exists", {}, {}, Op::START, CONTAINER_RUNNING, {"is-exist", "restart"}},
        {"start, exists, restart fails",
         {},
         {{"restart", 1}},
         Op::START,
         CONTAINER_STOPPED,
         {"is-exist", "restart"}},
        {"start, no container",
         {},
         {{"is-exist", 1}},
         Op::START,
         CONTAINER_RUNNING,
         {"is-exist", "create"}},
        {"start, no container, create fails",
         {},
         {{"is-exist", 1}, {"create", 3}},
         Op::START,
         CONTAINER_NONE,
         {"is-exist", "create"}},
        // A running container remembered from an earlier start is no success of this one.
        {"start after a good start, create fails",
         {Op::START},
         {{"is-exist", 1}, {"create", 1}},
         Op::START,
         CONTAINER_NONE,
         {"is-exist", "create"}},
        {"start after a stop, create fails",
         {Op::STOP},
         {{"is-exist", 1}, {"create", 1}},
         Op::START,
         CONTAINER_STOPPED,
         {"is-exist", "create"}},
        {"stop with nothing known", {}, {}, Op::STOP, CONTAINER_STOPPED, {"stop"}},
        {"stop fails", {Op::START}, {{"stop", 1}}, Op::STOP, CONTAINER_RUNNING, {"stop"}},
        {"restart", {Op::STOP}, {}, Op::RESTART, CONTAINER_RUNNING, {"restart"}},
        {"restart fails",
         {Op::STOP},
         {{"restart", 1}},
         Op::RESTART,
         CONTAINER_STOPPED,
         {"restart"}},
        {"remove", {Op::START}, {}, Op::REMOVE, CONTAINER_NONE, {"rm", "rmi"}},
        {"remove, rmi fails", {Op::START}, {{"rmi", 1}}, Op::REMOVE, CONTAINER_NONE, {"rm", "rmi"}},
        {"remove, rm fails", {Op::START}, {{"rm", 1}}, Op::REMOVE, CONTAINER_RUNNING, {"rm"}},
    };
    // Each case builds a fresh service, so only its before steps shape the state the service
    // remembers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This reset makes every verb succeed during the before steps.
        Sandbox::ResetScript();
        ContainerService service;
        for (Op op : c.before) {
            RunOp(service, op);
        }
        // The second reset drops the calls made by the before steps, so calls compares only op's
        // verbs, and the exits below apply to op alone.
        Sandbox::ResetScript();
        for (const auto& exit : c.exits) {
            Sandbox::SetVerbExit(exit.first, exit.second);
        }
        // Checking both the return value and GetState shows that the state returned is also the
        // state the service keeps.
        EXPECT_EQ(RunOp(service, c.op), c.result);
        EXPECT_EQ(service.GetState(), c.result);
        EXPECT_EQ(Sandbox::ScriptCalls(), c.calls);
    }
}

// IsExist and RemoveImage answer by exit status, true for 0. IsExist also records none or stopped,
// while RemoveImage leaves the running state set by Restart unchanged.
TEST_F(ContainerServiceTest, ChecksAnswerByExitStatusAndKeepTheState) {
    ContainerService service;
    Sandbox::SetVerbExit("is-exist", 1);
    EXPECT_FALSE(service.IsExist());
    EXPECT_EQ(service.GetState(), CONTAINER_NONE);
    Sandbox::SetVerbExit("is-exist", 0);
    EXPECT_TRUE(service.IsExist());
    EXPECT_EQ(service.GetState(), CONTAINER_STOPPED);

    // With default exits, Restart leaves the service running, which the final state check relies
    // on.
    service.Restart();
    Sandbox::SetVerbExit("rmi", 1);
    EXPECT_FALSE(service.RemoveImage());
    Sandbox::SetVerbExit("rmi", 0);
    EXPECT_TRUE(service.RemoveImage());
    EXPECT_EQ(service.GetState(), CONTAINER_RUNNING);
    // Nothing resets the script inside this test, so the list holds every verb run since SetUp,
    // both is-exist calls included.
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "is-exist", "restart", "rmi", "rmi"}));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
