// The container's network as the container script reports it, and the network check of the service
// host.
#include "link/host/ContainerNet.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <sstream>

#include "link/host/OutsideCommand.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Longest text that can be a dotted-decimal address under the strict pattern.
constexpr size_t kMaxStrictIpv4 = 15;
// Longest text Ipv4ToInt looks at; the regular-expression engine recurses per character, so
// outside text is bounded before it reaches the engine.
constexpr size_t kMaxIpv4Text = 64;

const char kStrictIpv4[] =
    "^((2(5[0-5]|[0-4]\\d))|[0-1]?\\d{1,2})(\\.((2(5[0-5]|[0-4]\\d))|[0-1]?\\d{1,2})){3}$";
const char kNumberSplit[] = "(\\d+).(\\d+).(\\d+).(\\d+)";

bool MatchesStrictIpv4(const std::string& text) {
    if (text.size() > kMaxStrictIpv4) {
        return false;
    }
    try {
        static const std::regex strict(kStrictIpv4, std::regex::ECMAScript);
        return std::regex_match(text, strict);
    } catch (...) {
        return false;
    }
}

// A decimal number of at most 32 bits; false for anything else.
bool ParseNumber(const std::string& digits, uint32_t* value) {
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long number = strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || number > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

bool ParseIpv4(const std::string& text, uint32_t* value) {
    if (text.size() > kMaxIpv4Text) {
        return false;
    }
    try {
        std::regex split(kNumberSplit, std::regex::ECMAScript);
        std::smatch match;
        if (!std::regex_match(text, match, split)) {
            return false;
        }
        uint32_t result = 0;
        for (size_t i = 1; i <= 4; ++i) {
            uint32_t number = 0;
            if (!ParseNumber(match[i].str(), &number)) {
                return false;
            }
            result = (result << 8) | number;
        }
        *value = result;
        return true;
    } catch (...) {
        return false;
    }
}

// The leading decimal number of a route's prefix text; false when it does not start with a
// digit. Values above 32 are kept as 33 (all ones, like any length above 32).
bool ParsePrefixLength(const std::string& text, int* length) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    long value = strtol(text.c_str(), nullptr, 10);
    *length = (errno == ERANGE || value > 32) ? 33 : static_cast<int>(value);
    return true;
}

// The output as line-wise C-string reads would take it: reads of at most kLineRead bytes,
// each ending after a line feed, each kept up to its first zero byte.
constexpr size_t kLineRead = 1023;

std::string WithoutZeroTails(const std::string& output) {
    if (output.find('\0') == std::string::npos) {
        return output;
    }
    std::string text;
    for (size_t start = 0; start < output.size();) {
        size_t end = std::min(output.find('\n', start), output.size() - 1);
        end = std::min(end, start + kLineRead - 1);
        std::string read = output.substr(start, end - start + 1);
        text += read.substr(0, read.find('\0'));
        start = end + 1;
    }
    return text;
}

}  // namespace

bool CheckNet(int stopFd) {
    OutsideCommand::Options options;
    options.boundMs = kCheckNetMs;
    options.stopFd = stopFd;
    return OutsideCommand::RunShell(CHECK_NET_COMMAND, options).Succeeded();
}

std::string ExecuteCommand(const std::string& command) {
    OutsideCommand::Options options;
    options.boundMs = kCommandMs;
    options.captureOutput = true;
    options.outputMax = kMaxCommandOutput;
    OutsideCommand::Result result = OutsideCommand::RunShell(command, options);
    if (result.end == OutsideCommand::End::kNotStarted) {
        Log(kError, nullptr, "execute cmd failed");
        return std::string();
    }
    if (result.outputCut) {
        Log(kError, nullptr, "command output over limit: ", result.output.size());
    }
    return WithoutZeroTails(result.output);
}

int NetmaskFromPrefix(int prefixLength) {
    if (prefixLength <= 0) {
        return 0;
    }
    if (prefixLength >= 32) {
        return static_cast<int>(UINT32_MAX);
    }
    return static_cast<int>(UINT32_MAX << (32 - prefixLength));
}

int Ipv4ToInt(const std::string& text) {
    uint32_t value = 0;
    return ParseIpv4(text, &value) ? static_cast<int>(value) : 0;
}

bool IsInLocalSubnet(const std::string& ip) {
    uint32_t address = 0;
    if (!ParseIpv4(ip, &address)) {
        return false;
    }
    std::istringstream words(ExecuteCommand(HOST_ROUTES_COMMAND));
    std::string word;
    while (words >> word) {
        // A bare address is a host route (/32); route-type words (unreachable, blackhole, ...)
        // and other text are skipped.
        size_t slash = word.rfind('/');
        std::string network = slash == std::string::npos ? word : word.substr(0, slash);
        int length = 32;
        if (slash != std::string::npos && !ParsePrefixLength(word.substr(slash + 1), &length)) {
            continue;
        }
        uint32_t networkValue = 0;
        if (!ParseIpv4(network, &networkValue)) {
            continue;
        }
        if (networkValue == (static_cast<uint32_t>(NetmaskFromPrefix(length)) & address)) {
            return true;
        }
    }
    return false;
}

std::string GetContainerIp() {
    std::string output = ExecuteCommand(GET_IP_COMMAND);
    Log(kDebug, nullptr, "Container ip : ", output);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (!MatchesStrictIpv4(output)) {
        Log(kError, nullptr, "Not a Valid ip:", output);
        return std::string();
    }
    if (!IsInLocalSubnet(output)) {
        Log(kError, nullptr, "Container ip is not a local ip:", output);
        return std::string();
    }
    return output;
}

}  // namespace Vesk
