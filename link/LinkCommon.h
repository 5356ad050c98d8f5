// Text constants shared by every part of the link: address markers, connection modes and the
// answers of the authentication exchange.
#ifndef VESK_LINK_LINKCOMMON_H
#define VESK_LINK_LINKCOMMON_H

#include <string>

namespace Vesk {

const std::string DOMAIN_PREFIX = "Domain:";
const std::string TCPIP_PREFIX = "Tcpip:";

const std::string EVENT_CONNECTION = "vesk-event-connection:";
const std::string READ_CONNECTION = "vesk-read-connection:";
const std::string WRITE_CONNECTION = "vesk-write-connection:";

const std::string AUTH_SUCCESS = "AuthSuccess";
const std::string AUTH_FAIL = "AuthFail";

// Tag of every record of the link framework.
constexpr const char LINK_TAG[] = "VeskLink";

}  // namespace Vesk

#endif  // VESK_LINK_LINKCOMMON_H
