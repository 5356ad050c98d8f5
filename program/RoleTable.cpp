// The program entry of `Vesk`: the role table, and the run of the role its first argument names.
#include "program/RoleTable.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "appwindow/instance/InstanceService.h"
#include "appwindow/window/AppInstanceStart.h"
#include "containermanager/ContainerManagerStart.h"
#include "daemon/VeskDaemonStart.h"
#include "desktop/gui/QtSupport.h"
#include "desktop/launcher/CommandStart.h"
#include "desktop/service/QuorvaStart.h"
#include "log/Log.h"

namespace Vesk {

// The table is keyed by the exact first argument; emplace keeps the first entry, so registering a
// word twice would leave the earlier role in place.
RoleTable BuildRoleTable() {
    RoleTable table;
    table.emplace("veskdaemon", std::make_unique<VeskDaemonStart>());
    table.emplace("containermanager", std::make_unique<ContainerManagerStart>());
    table.emplace("launcher", std::make_unique<CommandStart>(&QtSupport::ShowUidRefusal));
    table.emplace("app", std::make_unique<AppInstanceStart>(&InstanceService::Start));
    table.emplace("quorvaservice", std::make_unique<QuorvaStart>());
    return table;
}

int VeskMain(int argc, char** argv) {
    RoleTable table = BuildRoleTable();
    if (argc > 1) {
        std::string word = argv[1];
        // "version" is checked before the table is searched, so a role registered under that word
        // would never run.
        if (word == "version") {
            return 0;
        }
        auto row = table.find(word);
        if (row != table.end()) {
            // The role is moved out before clear(), so clearing deletes only the unused roles, and
            // the chosen one lives until this function returns.
            std::unique_ptr<VeskStart> role = std::move(row->second);
            table.clear();
            Log(kInfo, "main", "Start: ", argv[0], " ", argv[1]);
            // The role sees its own word as argv[0]: for "Vesk app x", argc 3 becomes 2 with argv
            // {"app", "x"}.
            int result = role->Start(argc - 1, argv + 1);
            role->Stop();
            return result;
        }
    }
    // Reached with no argument or with an unknown word; an exit status of -1 reads as 255 in the
    // shell.
    std::fputs("parameter error\n", stdout);
    return -1;
}

}  // namespace Vesk
