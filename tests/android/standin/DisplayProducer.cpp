// The stand-in Android display producer as a program of its own, run by the tests through
// tests/sandbox/vesk-android (DisplayProducer in tests/android/support does), so that the
// window's server admits it:
//
//   AndroidDisplayProducer <dir> <link> <step>...
//
// runs the steps of StandInDisplay.h against the window serving <link> ("window<N>"), writes
// <dir>/done, then holds its connections until SIGTERM or SIGINT, and ends with its parent.
// Exit status 0, 1 when the window cannot be reached, 2 for a bad command line.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/android/standin/StandInDisplay.h"
#include "tests/android/support/StopSignals.h"

int main(int argc, char** argv) {
    if (!Vesk::test::FollowParent()) {
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: AndroidDisplayProducer <dir> <link> <step>...\n");
        return 2;
    }
    Vesk::test::StandInDisplay display(argv[1], argv[2]);
    int result = display.Run(std::vector<std::string>(argv + 3, argv + argc));
    if (result != 0) {
        return result;
    }
    display.Note("done", "");
    Vesk::test::WaitForStopSignal();
    return 0;
}
