// The container's network as the container script reports it: the network check that
// Vesk_init waits for, and the container's IPv4 address, accepted only inside one of the
// host's own non-default routes.
//
// Only fixed command texts (the constants below) ever reach the shell; nothing from outside is
// put into a command. Parsing of the commands' output never throws and never ends the process.
//
// Threads: no state but one compiled pattern, only read; any thread may call.
// Ownership: results are copies.
// Waits: each call runs its commands as outside commands (OutsideCommand: started clean, in a
// process group of their own) and waits for them on the calling thread, each at most its
// bound: CheckNet until the script ends (kCheckNetMs), ExecuteCommand until the command has
// ended and closed its standard output (kCommandMs). At a bound, or when the stop descriptor
// given becomes readable, the command's processes are ended and the call fails.
#ifndef VESK_LINK_HOST_CONTAINERNET_H
#define VESK_LINK_HOST_CONTAINERNET_H

#include <cstddef>
#include <string>

namespace Vesk {

const std::string CONTAINER_SCRIPT = "/var/lib/Vesk/containerRun.sh";
const std::string CHECK_NET_COMMAND = "/var/lib/Vesk/containerRun.sh check_net";
const std::string GET_IP_COMMAND = "/var/lib/Vesk/containerRun.sh getip";
const std::string HOST_ROUTES_COMMAND = "ip route | grep -v default | awk '{print $1}'";

// Output of one command kept by ExecuteCommand; the rest is read and dropped.
constexpr size_t kMaxCommandOutput = 1 << 20;
// The script's network check, and every other command (the script's getip, the host's
// routes).
constexpr int kCheckNetMs = 30000;
constexpr int kCommandMs = 30000;

// True when the script's check_net exits with status 0; false as well when it runs past
// kCheckNetMs or stopFd (a stop signal's pipe, polled, never read; -1 for none) becomes
// readable meanwhile, with its processes ended.
bool CheckNet(int stopFd = -1);
// Everything a fixed command text wrote to standard output, also when it ran past kCommandMs;
// "" when it cannot be started. Never pass a text built from outside input.
std::string ExecuteCommand(const std::string& command);
// The container's dotted-decimal address as the script printed it, or "" (with a record).
std::string GetContainerIp();
// True when ip lies in one of the host's non-default IPv4 routes.
bool IsInLocalSubnet(const std::string& ip);
// Four decimal numbers separated by any one character each, as a host-order value (first
// number in the highest byte); 0 for any other text.
int Ipv4ToInt(const std::string& text);
// The mask with prefixLength leading one bits: 0 for 0 or less, all ones above 32.
int NetmaskFromPrefix(int prefixLength);

}  // namespace Vesk

#endif  // VESK_LINK_HOST_CONTAINERNET_H
