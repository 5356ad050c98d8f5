// A message as the bytes it puts on the wire, for the byte-for-byte tests of the Android
// services' messages: lower-case hex pairs separated by spaces ("0a 01 70"), "" for none.
#ifndef VESK_TESTS_ANDROID_SUPPORT_WIREBYTES_H
#define VESK_TESTS_ANDROID_SUPPORT_WIREBYTES_H

#include <google/protobuf/message_lite.h>

#include <cstdio>
#include <string>

namespace Vesk {
namespace test {

inline std::string Bytes(const google::protobuf::MessageLite& msg) {
    std::string out;
    for (unsigned char c : msg.SerializeAsString()) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), out.empty() ? "%02x" : " %02x", c);
        out += byte;
    }
    return out;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_WIREBYTES_H
