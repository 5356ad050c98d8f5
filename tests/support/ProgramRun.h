// Running a program of the system as a shell would, inside the sandbox: its exit code, what
// it wrote on standard output and on standard error, and how long it took.
//
// Waits: until the program and everything holding its standard output have ended.
#ifndef VESK_TESTS_SUPPORT_PROGRAMRUN_H
#define VESK_TESTS_SUPPORT_PROGRAMRUN_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs argv (a path first, no shell of its own) to its end.
inline ProgramRun RunProgram(const std::vector<std::string>& argv) {
    std::string err = Sandbox::MakeTempDir() + "/stderr";
    std::vector<std::string> shell{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err};
    shell.insert(shell.end(), argv.begin(), argv.end());
    auto start = std::chrono::steady_clock::now();
    int status = -1;
    ProgramRun run;
    run.out = Sandbox::RunOutput(shell, &status);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.code = Sandbox::ExitCode(status);
    run.err = Sandbox::ReadFile(err);
    return run;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_PROGRAMRUN_H
