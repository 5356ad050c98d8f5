// Bytes written as hex digits (two a byte, lower case, nothing between), as the test programs
// pass call parameters and expected contents on their command lines and in their environment,
// and call parameters given that way.
//
// Threads: no state. Waits: none.
#ifndef VESK_TESTS_SUPPORT_HEXBYTES_H
#define VESK_TESTS_SUPPORT_HEXBYTES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/wire/LinkMessage.h"

namespace Vesk {
namespace test {

inline std::string ToHex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The bytes of hex; a last odd digit, or a pair that is no hex number, counts as 0.
inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

// Call parameters given as hex digits, written into the call as they are.
class HexParams : public CallParams {
public:
    explicit HexParams(const std::string& hex) : m_bytes(FromHex(hex)) {}
    size_t Size() const override { return m_bytes.size(); }
    uint8_t* Write(uint8_t* at) const override {
        std::memcpy(at, m_bytes.data(), m_bytes.size());
        return at + m_bytes.size();
    }

private:
    std::string m_bytes;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_HEXBYTES_H
