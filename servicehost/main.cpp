// Vesk_init, the service host. Started without arguments; with any argument it exits with 0 at
// once. A start that fails exits with 255 after one line on standard output saying why.
#include <cstdio>
#include <string>

#include "link/host/FileSystemHelper.h"
#include "link/host/InheritedSignals.h"
#include "servicehost/ServiceHostStart.h"

int main(int argc, char** argv) {
    Vesk::InheritedSignals::Reset();
    Vesk::FileSystemHelper::OpenStandardDescriptors();
    if (argc > 1) {
        return 0;
    }
    std::string why;
    if (Vesk::RaiseHostCapabilities(&why) != 0) {
        std::printf("Vesk_init: %s\n", why.c_str());
        std::fflush(stdout);
        return 255;
    }
    Vesk::ServiceHostStart* start = new Vesk::ServiceHostStart();
    int result = start->Start(argc - 1, nullptr);
    delete start;
    return result == 0 ? 0 : 255;
}
