// A listening link socket in a private directory with one client connected to it.
#ifndef VESK_TESTS_SUPPORT_SOCKPAIR_H
#define VESK_TESTS_SUPPORT_SOCKPAIR_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/wire/MsgSock.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {

struct SockPair {
    TempDir dir;
    MsgSock server;
    MsgSock client;
    std::unique_ptr<MsgSock> accepted;

    SockPair() {
        std::string addr = "Domain:" + (dir / "s.sock");
        EXPECT_EQ(server.Create(0, addr, 64), 0);
        EXPECT_EQ(client.Create(1, addr, 64), 0);
        EXPECT_EQ(client.Connect(0), 0);
        accepted = server.Accept();
        EXPECT_TRUE(accepted);
    }
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SOCKPAIR_H
