// `Vesk`: the multi-call program. The role table and the entry's rules are in RoleTable.h.
#include "link/host/FileSystemHelper.h"
#include "program/RoleTable.h"

int main(int argc, char** argv) {
    Vesk::FileSystemHelper::OpenStandardDescriptors();
    return Vesk::VeskMain(argc, argv);
}
