// What the file and FUSE links of the stand-in add to the rules of StandInFiles.h: switches,
// rules whose second word is a name instead of a method id, so that the common rule reader
// passes them by:
//
//   <link> <switch> [value...]
//
// read from the same rules file at every call; the first line for a link and switch decides.
// Each link's header lists its switches. Both links also work on the stand-in's shared
// storage: the directory "share" in the stand-in's directory, made when it starts, inside what
// the Android side's small root shares with the host.
//
// Threads: any; the functions keep no state. Waits: none.
#ifndef VESK_TESTS_ANDROID_STANDIN_STANDINSWITCHES_H
#define VESK_TESTS_ANDROID_STANDIN_STANDINSWITCHES_H

#include <string>
#include <vector>

#include "tests/android/standin/StandInService.h"

namespace Vesk {
namespace test {

constexpr const char STANDIN_SHARE[] = "share";

// The values of the first switch line for link and name, in *values; false when none.
bool FindSwitch(const StandInContext& context, const std::string& link, const std::string& name,
                std::vector<std::string>* values = nullptr);

// The stand-in's shared storage, made if missing; "" when it cannot be made.
std::string ShareDir(const StandInContext& context);

// Shuts down every accepted connection of the link's socket, as an Android side that dies
// would; the listening socket stays.
void CutConnections(const std::string& link);

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_STANDINSWITCHES_H
