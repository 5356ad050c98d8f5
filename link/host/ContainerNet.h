// The container's network as the container script reports it: the network check that
// Vesk_init waits for, and the container's IPv4 address, accepted only inside one of the
// host's own non-default routes.
//
// Only fixed command texts (the constants below) ever reach the shell; nothing from outside is
// put into a command. Parsing of the commands' output never throws and never ends the process.
//
// Threads: no state but one compiled pattern, only read; any thread may call.
// Ownership: results are copies.
// Waits: each call runs its commands as child processes and waits for them on the calling
// thread, with no time limit: CheckNet until the script ends, ExecuteCommand until the
// command closes its standard output (or kMaxCommandOutput bytes have been read).
#ifndef VESK_LINK_HOST_CONTAINERNET_H
#define VESK_LINK_HOST_CONTAINERNET_H

#include <cstddef>
#include <string>

namespace Vesk {

const std::string CONTAINER_SCRIPT = "/var/lib/Vesk/containerRun.sh";
const std::string CHECK_NET_COMMAND = "/var/lib/Vesk/containerRun.sh check_net";
const std::string GET_IP_COMMAND = "/var/lib/Vesk/containerRun.sh getip";
const std::string HOST_ROUTES_COMMAND = "ip route | grep -v default | awk '{print $1}'";

// Output of one command kept by ExecuteCommand; the rest is not read (the command then gets
// SIGPIPE on its next write).
constexpr size_t kMaxCommandOutput = 1 << 20;

// True when the script's check_net exits with status 0.
bool CheckNet();
// Everything a fixed command text wrote to standard output; "" when it cannot be started.
// Never pass a text built from outside input.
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
