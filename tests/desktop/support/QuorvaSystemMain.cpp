// main of the desktop service's tests (QuorvaSystem.h).
#include "tests/desktop/support/QuorvaSystem.h"

int main(int argc, char** argv) {
    return Vesk::test::QuorvaSystemMain(argc, argv);
}
