// The program that VeskDaemonStart_test places at <dir>/Vesk beside <dir>/Vesk_init, where the
// key service admits it:
//   DaemonPeer client [gtest options]   runs the client tests below against a running daemon
//   DaemonPeer calls <call>...          calls the running daemon as the peer probe calls a server
//                                       (tests/android/standin/PeerProbe.cpp): <call> is
//                                       <id>[=<hex params>]; prints "<id> <status>" per call, or
//                                       "connect failed" (exit 3) when not let in
//   DaemonPeer <anything else>          is the program entry of Vesk, unchanged
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "VeskLink/h/VeskLink.pb.h"
#include "daemon/IVeskDaemonService.h"
#include "daemon/VeskDaemonProtocol.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "program/RoleTable.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/CallBound.h"
#include "tests/support/HexBytes.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Daemon;

std::string DaemonAddress() {
    return VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK);
}

// The global settings through a connected proxy; the call's status.
int GetGlobal(IService& proxy, pb::ConfigMap* global, bool runInPool = false) {
    pb::ConfigMap request;
    request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    return proxy.SyncCall(DAEMON_GET_GLOBAL_SETTINGS, request, global, runInPool,
                          test::CallBound());
}

TEST(Client, SettingsQueriesOverAnAuthenticatedLink) {
    IService proxy(VESK_DAEMON_SERVER, "Command");
    ASSERT_EQ(proxy.EstablishEventChannel(DaemonAddress(), 5, AUTH_STRING), 0);

    pb::ConfigMap global;
    ASSERT_EQ(GetGlobal(proxy, &global), 0);
    EXPECT_EQ(global.mapname(), "global");
    ASSERT_EQ(global.config_size(), 1);
    EXPECT_EQ(global.config(0).key(), "update_warning");
    EXPECT_EQ(global.config(0).config(), "true");

    pb::ConfigPair item;
    item.set_key("theme");
    item.set_config("dark");
    item.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    pb::ConfigPair set;
    ASSERT_EQ(proxy.SyncCall(DAEMON_SET_GLOBAL_SETTING, item, &set, false, test::CallBound()), 0);
    EXPECT_TRUE(set.result());

    pb::ConfigPair common;
    common.set_mapname("winSize_standard");
    common.set_key("default");
    pb::ConfigPair value;
    ASSERT_EQ(proxy.SyncCall(DAEMON_GET_COMMON_CONFIG, common, &value, false, test::CallBound()),
              0);
    EXPECT_EQ(value.config(), "540x960 1280x720");
}

TEST(Client, AnswersOneCall) {
    IService proxy(VESK_DAEMON_SERVER, "Command");
    ASSERT_EQ(proxy.EstablishEventChannel(DaemonAddress(), 5, AUTH_STRING), 0);
    pb::ConfigMap global;
    ASSERT_EQ(GetGlobal(proxy, &global), 0);
    EXPECT_EQ(global.mapname(), "global");
}

// The same, with the link made and the call answered within a second, measured here: the
// program's own start, which a loaded machine may stretch, is not the daemon's.
TEST(Client, AnswersOneCallWithinASecond) {
    auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    IService proxy(VESK_DAEMON_SERVER, "Command");
    ASSERT_EQ(proxy.EstablishEventChannel(DaemonAddress(), 5, AUTH_STRING), 0);
    long linked = elapsedMs();
    pb::ConfigMap global;
    ASSERT_EQ(GetGlobal(proxy, &global), 0);
    EXPECT_EQ(global.mapname(), "global");
    EXPECT_LT(elapsedMs(), 1000) << "linked after " << linked << " ms";
}

// Settings calls sent for the pool from several clients at once run one at a time all the
// same: the daemon answers every one and is still there afterwards.
TEST(Client, PooledSettingsCallsSideBySide) {
    std::string address = DaemonAddress();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            IService proxy(VESK_DAEMON_SERVER, "Command");
            ASSERT_EQ(proxy.EstablishEventChannel(address, 5, AUTH_STRING), 0);
            for (int i = 0; i < 40; ++i) {
                pb::ConfigPair item;
                item.set_key("key" + std::to_string(c));
                item.set_config(std::to_string(i));
                item.set_mapname(DAEMON_GLOBAL_MAP_NAME);
                pb::ConfigPair set;
                if (proxy.SyncCall(DAEMON_SET_GLOBAL_SETTING, item, &set, true,
                                   test::CallBound()) == 0 &&
                    set.result()) {
                    ++answered;
                }
                pb::ConfigMap global;
                EXPECT_EQ(GetGlobal(proxy, &global, true), 0);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 6 * 40);
    IService after(VESK_DAEMON_SERVER, "Command");
    ASSERT_EQ(after.EstablishEventChannel(address, 5, AUTH_STRING), 0);
    pb::ConfigMap global;
    ASSERT_EQ(GetGlobal(after, &global), 0);
    int last = 0;
    for (const pb::ConfigPair& pair : global.config()) {
        if (pair.key().compare(0, 3, "key") == 0 && pair.config() == "39") {
            ++last;
        }
    }
    EXPECT_EQ(last, 6);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Every method of the protocol through the daemon's proxy. It leaves the package "com.example.app"
// with its desktop entry and start link in place for the test that started it, and the global
// settings as the daemon's defaults have them.
TEST(Proxy, EveryMethod) {
    IVeskDaemonService daemon("Command");
    ASSERT_EQ(daemon.Connect(5), 0);
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    const std::string root = paths->GetHostRoot();
    ASSERT_FALSE(root.empty());
    const std::string app = "com.example.app";

    // Host paths.
    EXPECT_EQ(daemon.GetHostRoot(), root);
    EXPECT_EQ(daemon.GetHostDir(VeskFileSystemHelper::HOST_DIR_ICONS), root + "/icons");
    EXPECT_EQ(daemon.GetLockFile(VeskFileSystemHelper::LOCK_QRVS),
              paths->GetLockFile(VeskFileSystemHelper::LOCK_QRVS));

    // Icon: exact bytes, mode 0644, then removed.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
    EXPECT_EQ(daemon.SaveIcon(app, image), 0);
    const std::string icon = daemon.GenIconPath(app);
    EXPECT_EQ(icon, root + "/icons/com.example.app.png");
    EXPECT_EQ(Sandbox::ReadFile(icon), image);
    struct stat st {};
    ASSERT_EQ(stat(icon.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    daemon.RemoveIcon(app);
    EXPECT_FALSE(Exists(icon));
    daemon.RemoveIcon(app);  // nothing there: no failure either

    // Desktop entry: replaced by the second save, and kept.
    EXPECT_EQ(daemon.SaveDesktop(app, "[Desktop Entry]\nName=Old\n"), 0);
    EXPECT_EQ(daemon.SaveDesktop(app, "[Desktop Entry]\nName=App\n"), 0);
    const std::string entry = daemon.GetDesktopPath(app);
    EXPECT_EQ(entry, root + "/desktop/com.example.app.desktop");
    EXPECT_EQ(Sandbox::ReadFile(entry), "[Desktop Entry]\nName=App\n");
    EXPECT_EQ(daemon.SaveDesktop("other", "x"), 0);
    daemon.RemoveDesktop("other");
    EXPECT_FALSE(Exists(root + "/desktop/other.desktop"));

    // Start link: kept for the starter to check its target; another one made and removed.
    EXPECT_EQ(daemon.GenStartLink(app), 0);
    EXPECT_EQ(daemon.GetStartLinkPath(app), root + "/slink/com.example.app");
    EXPECT_EQ(daemon.GenStartLink("other"), 0);
    EXPECT_TRUE(Exists(root + "/slink/other"));
    daemon.RemoveStartLink("other");
    EXPECT_FALSE(Exists(root + "/slink/other"));

    // Refused names, and a request the daemon cannot parse (status -1: the proxy's failure).
    EXPECT_EQ(daemon.GenStartLink(""), -1);
    EXPECT_EQ(daemon.SaveIcon("..", image), -1);
    EXPECT_EQ(daemon.GenIconPath("a/b"), "");
    EXPECT_EQ(daemon.GetDesktopPath("."), "");
    EXPECT_EQ(daemon.GetStartLinkPath("a b"), "");
    EXPECT_EQ(daemon.SaveIcon(std::string("com.\xff", 5), image), -1);

    // An identifier the daemon lacks is refused.
    Vesk::protobuf::link::Void none;
    pb::StringResult empty;
    EXPECT_EQ(daemon.SyncCall(5, none, &empty, false, test::CallBound()), -1);

    // Settings.
    IVeskDaemonService::ItemMap resolutions;
    daemon.GetAppResolutions(&resolutions, false);
    EXPECT_EQ(resolutions.size(), 8u);
    IVeskDaemonService::ItemMap sizes;
    daemon.GetWindowSizes(&sizes, false);
    EXPECT_EQ(sizes, (IVeskDaemonService::ItemMap{{"default", "540x960 1280x720"}}));
    EXPECT_EQ(daemon.GetWindowSize(app, false), "");
    std::string folder;
    EXPECT_TRUE(daemon.GetCommonConfig("folder", "com.tencent.mm", &folder));
    EXPECT_EQ(folder, "/Android/data/com.tencent.mm/MicroMsg/Download");

    IVeskDaemonService::ItemMap settings;
    EXPECT_TRUE(daemon.SetGlobalSettings({{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(daemon.SetGlobalSetting("b", "3"));
    EXPECT_TRUE(daemon.GetGlobalSettings(&settings));
    EXPECT_EQ(settings, (IVeskDaemonService::ItemMap{{"a", "1"}, {"b", "3"}}));
    EXPECT_TRUE(daemon.SetGlobalSettings({{"update_warning", "true"}}));

    // Registry and about information.
    EXPECT_EQ(daemon.GetLinkPath("input"), "");
    daemon.SetContainerLink("172.17.0.2");
    EXPECT_EQ(daemon.GetLinkPath("input"), "Tcpip:172.17.0.2:30007");
    daemon.SetLinkPath("input", "Tcpip:172.17.0.3:30007");
    EXPECT_EQ(daemon.GetLinkPath("input"), "Tcpip:172.17.0.3:30007");
    ASSERT_TRUE(Sandbox::WriteFile(root + "/about.txt", "android:11\nissue:x1\n"));
    EXPECT_EQ(daemon.GetAboutInfo("android:"), "11");
    EXPECT_EQ(daemon.GetAboutInfo("environment:"), "");
}

// Run under another user id: the daemon closes the connection at once, before any handshake
// (a peer it serves would be given SERVER_HANDSHAKE_SECONDS to send one), and the proxy cannot
// connect.
TEST(ForeignPeer, IsRefused) {
    ASSERT_NE(getuid(), 0u);
    MsgSock sock;
    ASSERT_EQ(
        sock.Create(1, VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK), 64),
        0);
    // The socket file appears before the daemon listens on it.
    ASSERT_EQ(sock.Connect(5), 0) << "the socket must be reachable";
    char byte = 0;
    EXPECT_EQ(sock.Recv(&byte, 1, 2), 0) << "closed without a word, not waiting for a handshake";
    sock.Close();

    IVeskDaemonService daemon("Command");
    EXPECT_EQ(daemon.Connect(0), -1);
    EXPECT_FALSE(daemon.IsConnected());
}

// An event connection made by hand, after the whole handshake of the key service: the test
// writes frames on it and reads (or leaves) what comes back.
class RawLink : public IService {
public:
    RawLink() : IService(VESK_DAEMON_SERVER, "Command") {}

    std::unique_ptr<MsgSock> Open() {
        auto sock = std::make_unique<MsgSock>();
        if (sock->Create(1, DaemonAddress(), 64) != 0 || sock->Connect(5) != 0 ||
            Handshake(*sock, EVENT_CONNECTION, AUTH_STRING) != 0) {
            return nullptr;
        }
        return sock;
    }
};

std::string CallFrame(uint32_t callId, uint32_t methodId, const std::string& params) {
    Vesk::protobuf::link::Call call;
    call.set_callid(callId);
    call.set_methodid(methodId);
    call.set_params(params);
    std::string frame;
    EncodeFrame(MSG_SYNC_CALL, call, &frame);
    return frame;
}

constexpr int kPeers = 8;
constexpr size_t kLargeFrameParams = 64u << 20;
constexpr size_t kBulkSettingBytes = 1u << 20;

// Connections send a large call each at once, to a method the daemon lacks: each is answered,
// refused (-1) once read whole or, beyond what the daemon may hold for its peers, at once. A frame
// that stops coming through the daemon's loop for FRAME_ASSEMBLY_SECONDS has its connection
// dropped (the send fails).
void LargeFramesFrom(int count, size_t params) {
    std::vector<std::unique_ptr<MsgSock>> socks;
    RawLink link;
    for (int i = 0; i < count; ++i) {
        socks.push_back(link.Open());
        ASSERT_TRUE(socks.back());
    }
    const std::string frame = CallFrame(7, 99, std::string(params, 'x'));
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::atomic<int> dropped{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < count; ++i) {
        peers.emplace_back([&, i] {
            MsgSock& sock = *socks[i];
            auto start = std::chrono::steady_clock::now();
            if (sock.Send(frame.data(), static_cast<unsigned>(frame.size())) < 0) {
                EXPECT_GE(std::chrono::steady_clock::now() - start,
                          std::chrono::seconds(FRAME_ASSEMBLY_SECONDS));
                ++dropped;
                return;
            }
            int type = 0;
            std::vector<char> payload;
            ASSERT_EQ(RecvMsg(&sock, &type, payload, 60), 0);
            Vesk::protobuf::link::Result result;
            ASSERT_TRUE(result.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
            EXPECT_EQ(result.callid(), 7u);
            ++(result.status() == 0 ? taken : refused);
        });
    }
    for (auto& peer : peers) {
        peer.join();
    }
    EXPECT_EQ(taken + refused + dropped, count);
    std::printf("large frames taken %d, refused %d, dropped %d\n", taken.load(), refused.load(),
                dropped.load());
}

// The global settings of one burst: set whole when the burst begins, and the daemon's defaults
// put back when it ends, however it ends (a failed assertion returns early), so that no burst
// depends on what an earlier one left. Each set waits the test's call bound, not the proxy's
// answer bound: a set of 16 MiB, and one while the daemon drops the peers of a burst, may take
// longer than that on a loaded machine, and the bursts measure memory, not the answer's time.
class BurstSettings {
public:
    explicit BurstSettings(IVeskDaemonService& daemon) : m_daemon(daemon) {}
    ~BurstSettings() { EXPECT_TRUE(Set(Defaults())); }
    BurstSettings(const BurstSettings&) = delete;
    BurstSettings& operator=(const BurstSettings&) = delete;

    // The defaults and a setting "bulk" of bulkBytes.
    bool SetWithBulk(size_t bulkBytes) {
        IVeskDaemonService::ItemMap settings = Defaults();
        settings["bulk"] = std::string(bulkBytes, 'b');
        return Set(settings);
    }

private:
    static IVeskDaemonService::ItemMap Defaults() { return {{"update_warning", "true"}}; }

    // The daemon's whole global settings made those given, as the proxy's SetGlobalSettings
    // sends them.
    bool Set(const IVeskDaemonService::ItemMap& settings) {
        pb::ConfigMap request;
        request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
        for (const auto& item : settings) {
            pb::ConfigPair* pair = request.add_config();
            pair->set_key(item.first);
            pair->set_config(item.second);
        }
        pb::ConfigMap reply;
        return m_daemon.SyncCall(DAEMON_SET_GLOBAL_SETTINGS, request, &reply, false,
                                 test::CallBound()) == 0 &&
               reply.result();
    }

    IVeskDaemonService& m_daemon;
};

TEST(Memory, LargeFramesFromEightConnections) {
    LargeFramesFrom(kPeers, kLargeFrameParams);
}

TEST(Memory, LargestFramesFromFourConnections) {
    LargeFramesFrom(4, 2 * kLargeFrameParams);
}

// Connections ask for replies of 16 MiB each (the global settings, with one setting that
// large) and read none of them, until the daemon drops them. All are linked before the first
// asks: a handshake that waits behind replies being built measures nothing here.
void RepliesToPeersThatReadNothing(int count) {
    IVeskDaemonService daemon("Command");
    ASSERT_EQ(daemon.Connect(5), 0);
    BurstSettings settings(daemon);
    ASSERT_TRUE(settings.SetWithBulk(16 * kBulkSettingBytes));
    pb::ConfigMap request;
    request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    std::string calls;
    for (uint32_t id = 1; id <= 20; ++id) {
        calls += CallFrame(id, DAEMON_GET_GLOBAL_SETTINGS, request.SerializeAsString());
    }
    std::vector<std::unique_ptr<MsgSock>> socks;
    RawLink link;
    for (int i = 0; i < count; ++i) {
        socks.push_back(link.Open());
        ASSERT_TRUE(socks.back());
    }
    for (auto& sock : socks) {
        ASSERT_EQ(sock->Send(calls.data(), static_cast<unsigned>(calls.size())),
                  static_cast<int>(calls.size()));
    }
    // Every one is dropped once its replies make no progress (or cannot be held).
    std::this_thread::sleep_for(std::chrono::seconds(SEND_STALL_SECONDS + 3));
}

TEST(Memory, RepliesToEightPeersThatReadNothing) {
    RepliesToPeersThatReadNothing(kPeers);
}

TEST(Memory, RepliesToSixteenPeersThatReadNothing) {
    RepliesToPeersThatReadNothing(2 * kPeers);
}

// Sixty-four callers at once, each with a few calls answered with 1 MiB (all of them together
// within what the daemon may hold for its peers). The callers connect one after another first:
// sixty-four handshakes of one user at once would pass the server's bound on pending
// handshakes, which is not what this measures.
TEST(Memory, HammerOfSixtyFourCallers) {
    IVeskDaemonService daemon("Command");
    ASSERT_EQ(daemon.Connect(5), 0);
    BurstSettings settings(daemon);
    ASSERT_TRUE(settings.SetWithBulk(kBulkSettingBytes));
    std::vector<std::unique_ptr<IService>> proxies;
    for (int c = 0; c < 64; ++c) {
        proxies.push_back(std::make_unique<IService>(VESK_DAEMON_SERVER, "Command"));
        ASSERT_EQ(proxies.back()->EstablishEventChannel(DaemonAddress(), 10, AUTH_STRING), 0);
    }
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (auto& proxy : proxies) {
        callers.emplace_back([&answered, p = proxy.get()] {
            for (int i = 0; i < 4; ++i) {
                pb::ConfigMap global;
                if (GetGlobal(*p, &global, i % 2 == 1) == 0 && global.config_size() == 2) {
                    ++answered;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered.load(), 64 * 4);
}

class DropReply : public ReplySink {
public:
    bool Take(const char*, size_t) override { return true; }
};

int Calls(int argc, char** argv) {
    IService link(VESK_DAEMON_SERVER, "Command");
    if (link.EstablishEventChannel(DaemonAddress(), 5, AUTH_STRING) != 0) {
        std::printf("connect failed\n");
        return 3;
    }
    for (int i = 2; i < argc; ++i) {
        std::string call = argv[i];
        size_t eq = call.find('=');
        std::string hex = eq == std::string::npos ? std::string() : call.substr(eq + 1);
        uint32_t id = static_cast<uint32_t>(std::strtoul(call.c_str(), nullptr, 10));
        DropReply reply;
        std::printf("%u %d\n", id,
                    link.SyncCall(id, HexParams(hex), &reply, false, test::CallBound()));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "calls") == 0) {
        return Vesk::test::Calls(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "client") == 0) {
        argv[1] = argv[0];
        int count = argc - 1;
        testing::InitGoogleTest(&count, argv + 1);
        return RUN_ALL_TESTS();
    }
    return Vesk::VeskMain(argc, argv);
}
