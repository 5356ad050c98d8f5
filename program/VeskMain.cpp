// `Vesk`: the multi-call program. The role table and the entry's rules are in RoleTable.h.
#include "link/host/FileSystemHelper.h"
#include "link/host/InheritedSignals.h"
#include "program/RoleTable.h"

int main(int argc, char** argv) {
    // Before any role: what a role sets (its stop signals) is not undone.
    Vesk::InheritedSignals::Reset();
    Vesk::FileSystemHelper::OpenStandardDescriptors();
    return Vesk::VeskMain(argc, argv);
}
