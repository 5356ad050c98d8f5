// A caller of an outside command, for the tests that end it or its guard from outside:
//   OutsideDriver <name> <command text> <bound in ms> [capture]
// runs the text through the shell as an outside command (its output captured with capture)
// and prints what ended it ("ended", "past bound", "stopped", "not started" or "guard lost")
// as one line. The name is only there for a pattern to find the caller by.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/host/OutsideCommand.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: OutsideDriver <name> <command text> <bound in ms> [capture]\n");
        return 2;
    }
    Vesk::OutsideCommand::Options options;
    options.boundMs = std::atoi(argv[3]);
    options.captureOutput = argc == 5 && std::strcmp(argv[4], "capture") == 0;
    Vesk::OutsideCommand::Result result = Vesk::OutsideCommand::RunShell(argv[2], options);
    const char* said = "not started";
    switch (result.end) {
        case Vesk::OutsideCommand::End::kEnded:
            said = "ended";
            break;
        case Vesk::OutsideCommand::End::kPastBound:
            said = "past bound";
            break;
        case Vesk::OutsideCommand::End::kStopped:
            said = "stopped";
            break;
        case Vesk::OutsideCommand::End::kGuardLost:
            said = "guard lost";
            break;
        case Vesk::OutsideCommand::End::kNotStarted:
            break;
    }
    std::printf("%s\n", said);
    return 0;
}
