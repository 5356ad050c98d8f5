// The program entry of Vesk as a shell sees it: exit status and standard output per role word.
// Only words that end before touching the machine are run here (no role runs with arguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/ProgramRun.h"

namespace Vesk {
namespace test {
namespace {

ProgramRun RunVesk(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VESK_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

TEST(RoleTable, EntryByRoleWord) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
    } cases[] = {
        {{}, 255, "parameter error\n"},
        {{"version"}, 0, ""},
        {{"version", "--anything"}, 0, ""},
        {{"Version"}, 255, "parameter error\n"},
        {{"veskdaemon "}, 255, "parameter error\n"},
        {{"VeskDaemon"}, 255, "parameter error\n"},
        {{""}, 255, "parameter error\n"},
        // The role itself refuses: it gets only its role word.
        {{"veskdaemon"}, 255, ""},
        {{"containermanager"}, 255, ""},  // no log service to connect to
        {{"app"}, 255, ""},
        {{"App"}, 255, "parameter error\n"},
        {{"launcher"}, 255, "parameters error"},
        {{"Launcher"}, 255, "parameter error\n"},
    };
    for (const Case& c : cases) {
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        ProgramRun run = RunVesk(c.args);
        EXPECT_EQ(run.code, c.code) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, "") << name;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
