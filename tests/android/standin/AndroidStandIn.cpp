// The stand-in Android side: the services of the Android container that the host side calls,
// as one test program. Tests start it through tests/sandbox/vesk-android (AndroidSide in
// tests/android/support does), so that the key service admits it as it admits the container:
//
//   AndroidStandIn <dir> [link...]
//
// serves the links named (every link of the table below when none is named) in the shared
// socket directory, writes <dir>/ready, and journals and misbehaves as StandInFiles.h says
// until SIGTERM or SIGINT. It ends with its parent too. Exit status 0, or 1 when a link does
// not serve.
//
//   AndroidStandIn --as-uid=N ...
//
// runs either form as user (and group) N from its start, as the Android side's system
// processes run on the host where the container gives them a host user of their own: every
// file it reads (the host-root record included) and every name it makes in the socket folder,
// it reads and makes as that user.
//
//   AndroidStandIn --boot <dir>
//
// is the Android side as the container script starts it (detached, so it does not follow its
// parent): every link, then the boot toward the desktop service (BootStandIn.h); it ends on
// SIGTERM or SIGINT, or once the desktop service is gone. As a container's stop does, the end
// closes every connection of its links at once, answering nothing more, and a handler still at
// work (a delay rule) is given kStopGraceMs before the process exits without it.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/ApplicationManagerStandIn.h"
#include "tests/android/standin/BootStandIn.h"
#include "tests/android/standin/FileStandIn.h"
#include "tests/android/standin/FuseStandIn.h"
#include "tests/android/standin/InputStandIn.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/android/standin/StandInService.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/StopSignals.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kStopGraceMs = 3000;

template <typename Server>
std::unique_ptr<StandInService> Make(StandInContext& context) {
    return std::make_unique<Server>(context);
}

// Every link the stand-in can serve.
struct ServedLink {
    const char* link;
    std::unique_ptr<StandInService> (*make)(StandInContext&);
};
const ServedLink kLinks[] = {
    {"applicationManager", &Make<ApplicationManagerStandIn>},
    {"input", &Make<InputStandIn>},
    {"fileService", &Make<FileStandIn>},
    {"fuse", &Make<FuseStandIn>},
};

int Run(const std::string& dir, std::vector<std::string> links, bool boot) {
    if (links.empty()) {
        for (const ServedLink& served : kLinks) {
            links.push_back(served.link);
        }
    }
    StandInContext context(dir);
    if (!context.Open()) {
        std::perror("stand-in: cannot open the journal");
        return 1;
    }
    std::vector<std::unique_ptr<StandInService>> servers;
    std::string ready;
    for (const std::string& link : links) {
        const ServedLink* served = nullptr;
        for (const ServedLink& candidate : kLinks) {
            if (link == candidate.link) {
                served = &candidate;
            }
        }
        if (served == nullptr) {
            std::fprintf(stderr, "stand-in: no link %s\n", link.c_str());
            return 1;
        }
        servers.push_back(served->make(context));
        if (servers.back()->Serve() != 0) {
            std::fprintf(stderr, "stand-in: %s does not serve\n", link.c_str());
            return 1;
        }
        ready += link + "\n";
    }
    // Written whole under another name first, so that its appearance means it is complete.
    std::string readyPath = JoinPath(dir, STANDIN_READY);
    std::ofstream(readyPath + ".new") << ready;
    if (rename((readyPath + ".new").c_str(), readyPath.c_str()) != 0) {
        std::perror("stand-in: cannot write ready");
        return 1;
    }
    if (!boot) {
        WaitForStopSignal();
        return 0;
    }
    BootStandIn booting(context);
    // The application manager's package changes go to the desktop service through the boot.
    ApplicationManagerStandIn* manager = nullptr;
    for (const std::unique_ptr<StandInService>& server : servers) {
        if (auto* found = dynamic_cast<ApplicationManagerStandIn*>(server.get())) {
            manager = found;
            manager->SetPackageListener([&booting](int action, const ApplicationInfo& app) {
                booting.PackageChanged(action, app);
            });
        }
    }
    std::thread bootThread([&booting] {
        booting.Run();
        kill(getpid(), SIGTERM);  // the service is gone: so is this side
    });
    WaitForStopSignal();
    for (const std::string& link : links) {
        CutConnections(link);
    }
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
        _exit(0);
    }).detach();
    booting.Stop();
    bootThread.join();
    if (manager != nullptr) {
        manager->SetPackageListener(nullptr);  // the boot goes before the servers
    }
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    const char flag[] = "--as-uid=";
    if (argc > 1 && std::strncmp(argv[1], flag, sizeof(flag) - 1) == 0) {
        // Before FollowParent: a change of user clears the parent-death signal.
        auto uid = static_cast<uid_t>(std::strtoul(argv[1] + sizeof(flag) - 1, nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            std::fprintf(stderr, "stand-in: cannot change user\n");
            return 2;
        }
        --argc;
        ++argv;
    }
    bool boot = argc > 1 && std::strcmp(argv[1], "--boot") == 0;
    if (boot) {
        // Detached: it outlives the script that started it. Before any thread starts.
        sigset_t set = Vesk::test::StopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        --argc;
        ++argv;
    } else if (!Vesk::test::FollowParent()) {
        return 0;  // the test is gone already
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: AndroidStandIn [--as-uid=N] [--boot] <dir> [link...]\n");
        return 2;
    }
    return Vesk::test::Run(argv[1], std::vector<std::string>(argv + 2, argv + argc), boot);
}
