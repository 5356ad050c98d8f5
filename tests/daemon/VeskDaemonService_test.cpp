// The daemon's service in this process: the graphics probe against a stand-in lspci, the
// settings, host-path, about and registry queries and the host files (icons, desktop entries,
// start links) as a client's calls reach Dispatch, and a start-up that cannot write its
// configuration.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "daemon/VeskConfiguration.h"
#include "daemon/VeskDaemonProtocol.h"
#include "daemon/VeskDaemonService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Daemon;
using ItemMap = VeskDaemonService::ItemMap;

// The service with its Dispatch reachable, as the link calls it.
class Daemon : public VeskDaemonService {
public:
    // The base class is built with the name "test"; nothing here depends on that name.
    Daemon() : VeskDaemonService("test") {}
    // The Call is built by hand and passed straight to Dispatch, so the link's caller checks are
    // not involved. The returned Result carries Dispatch's status and payload.
    Result Send(uint32_t id, const std::string& params) {
        Call call;
        call.set_methodid(id);
        call.set_params(params);
        Result result;
        Dispatch(call, result);
        return result;
    }
    template <typename Reply>
    Reply Ask(uint32_t id, const google::protobuf::MessageLite& request) {
        Result result = Send(id, request.SerializeAsString());
        EXPECT_EQ(result.status(), 0) << "method " << id;
        Reply reply;
        EXPECT_TRUE(reply.ParseFromString(result.payload())) << "method " << id;
        return reply;
    }
};

// The entries are keyed by package name, so a name that appears twice keeps its last resolution.
std::map<std::string, std::string> Entries(const pb::GetAppResolutionsResult& reply) {
    std::map<std::string, std::string> entries;
    for (const pb::AppResolution& item : reply.appresolution()) {
        entries[item.packagename()] = item.resolution();
    }
    return entries;
}

class VeskDaemonServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // The helper is initialised once per suite, before any fixture asks it for host
        // directories.
        ASSERT_EQ(VeskFileSystemHelper::GetInstance()->Init(), 0);
    }
    void SetUp() override {
        // The configuration lives in the helper's configs host directory, so the daemon and this
        // test read the same file.
        m_configs = Helper()->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS);
        ASSERT_FALSE(m_configs.empty());
        m_path = JoinPath(m_configs, VeskConfiguration::kFileName);
        // Deleting the file means the following Load writes fresh defaults, so each test starts
        // from them even though the singleton outlives tests. A missing file is fine here.
        unlink(m_path.c_str());
        ASSERT_TRUE(VeskConfiguration::Instance().Load(m_path));
    }
    static VeskFileSystemHelper* Helper() { return VeskFileSystemHelper::GetInstance(); }

    std::string m_configs;
    std::string m_path;
};

// RenderModeOf judges the given text as it is. The third case shows that when a 5000 line and
// another model are both present the result is 1, not 2.
TEST(VeskDaemonServiceProbe, RenderModeOfTheProbeOutput) {
    struct Case {
        const char* output;
        int mode;
    } cases[] = {
        {"", 0},
        {"VGA AMD Radeon 5000\n", 2},
        {"VGA AMD Radeon 5000\nVGA AMD Radeon 430\n", 1},
        {"VGA AMD 5000 [1002:6230]\n", 1},  // substrings of the whole text count
        {"VGA AMD 520\n", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeskDaemonService::RenderModeOf(c.output), c.mode) << c.output;
    }
}

TEST(VeskDaemonServiceProbe, ProbeRunsTheStandInLspci) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::string bin = Sandbox::MakeTempDir();
    ASSERT_FALSE(bin.empty());
    // Some systems have grep only under /bin, so the link goes to whichever exists.
    const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
    ASSERT_EQ(symlink(grep, (bin + "/grep").c_str()), 0);
    std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // With PATH holding only this directory, CheckGpu can find lspci only after the script below
    // is written into it.
    ASSERT_EQ(setenv("PATH", bin.c_str(), 1), 0);  // only grep, and lspci when written

    VeskDaemonService daemon("test");
    // No lspci is found, so the probe must fall back to RENDER_COMPATIBLE.
    daemon.CheckGpu();
    EXPECT_EQ(daemon.RenderMode(), VeskDaemonService::RENDER_COMPATIBLE) << "no lspci";

    // Unlike RenderModeOf, the probe counts only VGA lines naming AMD, as the Intel and Audio
    // cases show. In the last case the Audio line's 430 is ignored, so the VGA line's 5000 gives
    // 2.
    struct Case {
        const char* lines;
        int mode;
    } cases[] = {
        {"00:01.0 VGA compatible controller: AMD Radeon 520", 1},
        {"00:01.0 VGA compatible controller: AMD R5 5000", 2},
        {"00:01.0 VGA compatible controller: AMD 5000 rev 1230", 1},
        {"00:01.0 VGA compatible controller: AMD 15200", 0},  // no whole model word
        {"00:02.0 VGA compatible controller: Intel 520", 0},
        {"00:03.0 Audio device: AMD 520", 0},
        {"00:04.0 Audio device: AMD 430\n00:05.0 VGA compatible controller: AMD 5000", 2},
    };
    for (const Case& c : cases) {
        // The script prints c.lines inside single quotes, so any newline within a case reaches the
        // output as a line break. A case must not contain a single quote.
        ASSERT_TRUE(Sandbox::WriteFile(
            bin + "/lspci", std::string("#!/bin/sh\nprintf '%s\\n' '") + c.lines + "'\n"));
        ASSERT_EQ(chmod((bin + "/lspci").c_str(), 0755), 0);
        // CheckGpu runs the probe again each time, so RenderMode reflects only the script just
        // written.
        daemon.CheckGpu();
        EXPECT_EQ(daemon.RenderMode(), c.mode) << c.lines;
    }
    setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(VeskDaemonServiceTest, SettingsQueries) {
    Daemon daemon;
    // The resolution section follows the render mode (0 here), not the request's flag.
    pb::GetAppResolutionsParameter soft;
    soft.set_softrender(true);
    auto resolutions = Entries(daemon.Ask<pb::GetAppResolutionsResult>(0, soft));
    // Eight entries is the default size of resolution_compatible, as opposed to five in
    // resolution_standard.
    EXPECT_EQ(resolutions.size(), 8u);
    EXPECT_EQ(resolutions["cmccwm.mobilemusic"], "540x960x220");
    // A request without the flag gets the same section, because the mode decides rather than the
    // flag.
    EXPECT_EQ(Entries(daemon.Ask<pb::GetAppResolutionsResult>(0, pb::GetAppResolutionsParameter())),
              resolutions);

    // Window sizes follow the flag.
    ASSERT_TRUE(VeskConfiguration::Instance().SetItem("winSize_compatible", "com.a", "1x1 2x2"));
    // Method 17 returns window sizes. With the flag it reads winSize_compatible, which now holds
    // com.a; without it, winSize_standard, which holds only its default.
    auto compatible = Entries(daemon.Ask<pb::GetAppResolutionsResult>(17, soft));
    auto standard =
        Entries(daemon.Ask<pb::GetAppResolutionsResult>(17, pb::GetAppResolutionsParameter()));
    EXPECT_EQ(compatible.count("com.a"), 1u);
    EXPECT_EQ(standard, (std::map<std::string, std::string>{{"default", "540x960 1280x720"}}));

    pb::AppResolution one;
    one.set_packagename("com.a");
    one.set_softrender(true);
    // Method 18 answers for one package: the reply echoes the package name and the flag and adds
    // the size from the section the flag selects.
    pb::AppResolution size = daemon.Ask<pb::AppResolution>(18, one);
    EXPECT_EQ(size.resolution(), "1x1 2x2");
    EXPECT_EQ(size.packagename(), "com.a");
    EXPECT_TRUE(size.softrender());
    one.set_softrender(false);
    // Without the flag the standard section is read, which has no com.a, so the size is empty.
    EXPECT_EQ(daemon.Ask<pb::AppResolution>(18, one).resolution(), "");

    // Global settings: read, one item, the whole section (of two equal keys the later wins).
    pb::ConfigMap global = daemon.Ask<pb::ConfigMap>(20, pb::ConfigMap());
    EXPECT_EQ(global.mapname(), "global");
    EXPECT_TRUE(global.result());
    ASSERT_EQ(global.config_size(), 1);
    EXPECT_EQ(global.config(0).key(), "update_warning");
    EXPECT_EQ(global.config(0).config(), "true");

    pb::ConfigPair item;
    item.set_key("theme");
    item.set_config("dark");
    item.set_mapname("global");
    // Method 22 sets one item. Its reply carries only the result flag, not the request's key.
    pb::ConfigPair set = daemon.Ask<pb::ConfigPair>(22, item);
    EXPECT_TRUE(set.result());
    EXPECT_EQ(set.key(), "");
    EXPECT_NE(Sandbox::ReadFile(m_path).find("\"theme\""), std::string::npos);

    pb::ConfigMap whole;
    for (const char* value : {"1", "2"}) {
        pb::ConfigPair* pair = whole.add_config();
        pair->set_key("a");
        pair->set_config(value);
    }
    // Method 21 replaces the whole global section, dropping update_warning and theme. Both pairs
    // use key "a", and the later value "2" is the one kept.
    EXPECT_TRUE(daemon.Ask<pb::ConfigMap>(21, whole).result());
    global = daemon.Ask<pb::ConfigMap>(20, pb::ConfigMap());
    ASSERT_EQ(global.config_size(), 1);
    EXPECT_EQ(global.config(0).key(), "a");
    EXPECT_EQ(global.config(0).config(), "2");

    // Any section's item, answered with the request itself.
    pb::ConfigPair common;
    common.set_mapname("folder");
    common.set_key("com.tencent.mm");
    common.set_result(true);
    // Method 23 reads an item from any named section. Its reply is the request with config filled
    // in, so mapname and result come back unchanged.
    pb::ConfigPair found = daemon.Ask<pb::ConfigPair>(23, common);
    EXPECT_EQ(found.config(), "/Android/data/com.tencent.mm/MicroMsg/Download");
    EXPECT_EQ(found.mapname(), "folder");
    EXPECT_TRUE(found.result());
    common.set_key("com.unlisted");
    EXPECT_EQ(daemon.Ask<pb::ConfigPair>(23, common).config(), "");
}

TEST_F(VeskDaemonServiceTest, HostPathsAboutAndRegistry) {
    Daemon daemon;
    std::string root = Helper()->GetHostRoot();
    // No request is parsed for the host root, whatever the bytes.
    Service::Result rootResult = daemon.Send(DAEMON_GET_HOST_ROOT, std::string("\xff\xff", 2));
    EXPECT_EQ(rootResult.status(), 0);
    pb::StringResult text;
    ASSERT_TRUE(text.ParseFromString(rootResult.payload()));
    EXPECT_EQ(text.result(), root);

    pb::GetHostDirParameter dir;
    dir.set_subdir(VeskFileSystemHelper::HOST_DIR_CONFIGS);
    EXPECT_EQ(daemon.Ask<pb::StringResult>(DAEMON_GET_HOST_DIR, dir).result(), m_configs);
    pb::GetLockFileParameter lock;
    lock.set_lockfile(VeskFileSystemHelper::LOCK_QRVS);
    EXPECT_EQ(daemon.Ask<pb::StringResult>(DAEMON_GET_LOCK_FILE, lock).result(),
              Helper()->GetLockFile(VeskFileSystemHelper::LOCK_QRVS));

    // about.txt holds "key:value" lines. The request's result field gives the key including its
    // colon, and the reply is the rest of that line, so "environment:" gives "2.0.1".
    ASSERT_TRUE(Sandbox::WriteFile(root + "/about.txt", "android:11\nenvironment:2.0.1\n"));
    pb::StringResult key;
    key.set_result("environment:");
    EXPECT_EQ(daemon.Ask<pb::StringResult>(DAEMON_GET_ABOUT_INFO, key).result(), "2.0.1");

    pb::GetLinkPathParameter name;
    name.set_servicename("input");
    // Before a container address is set, the link path for a service is empty.
    EXPECT_EQ(daemon.Ask<pb::StringResult>(DAEMON_GET_LINK_PATH, name).result(), "");
    pb::SetContainerLinkParameter container;
    container.set_containerip("172.17.0.2");
    // SetContainerLink answers with status 0 and no payload. The link path asked for next is then
    // built from the address given here.
    Service::Result none = daemon.Send(DAEMON_SET_CONTAINER_LINK, container.SerializeAsString());
    EXPECT_EQ(none.status(), 0);
    EXPECT_TRUE(none.payload().empty());
    EXPECT_EQ(daemon.Ask<pb::StringResult>(DAEMON_GET_LINK_PATH, name).result(),
              "Tcpip:172.17.0.2:30007");
}

TEST_F(VeskDaemonServiceTest, UnknownMethodsAndUnparsableRequests) {
    Daemon daemon;
    // Dispatch itself leaves an identifier without a handler unanswered; over the link the
    // server's caller table refuses it before (VeskDaemonCallers_test).
    for (uint32_t id : {5u, 24u}) {
        ResetBacklog();
        // An empty request is enough, because an identifier without a handler is rejected before
        // any parameters are read.
        Service::Result result = daemon.Send(id, "");
        EXPECT_EQ(result.status(), 0);
        EXPECT_TRUE(result.payload().empty());
        EXPECT_TRUE(BacklogHas("methodid error, id=" + std::to_string(id)));
    }
    // A key that is not UTF-8: refused before anything is written.
    std::string before = Sandbox::ReadFile(m_path);
    std::string badKey = std::string("\x0a\x02\xff\xfe", 4);
    ResetBacklog();
    Service::Result result = daemon.Send(DAEMON_SET_GLOBAL_SETTING, badKey);
    // A request that does not parse gets status -1 and no payload, and the configuration file
    // stays unchanged.
    EXPECT_EQ(result.status(), -1);
    EXPECT_TRUE(result.payload().empty());
    EXPECT_TRUE(BacklogHas("Transacted parameters parse error:parameters"));
    EXPECT_EQ(Sandbox::ReadFile(m_path), before);
}

// ---- Host files --------------------------------------------------------------------------------

pb::SaveIconParameter Named(const std::string& packageName, const std::string& content = "") {
    // One message type serves the save, path and removal calls below, with content left empty
    // where a call has no file body.
    pb::SaveIconParameter request;
    request.set_packagename(packageName);
    request.set_content(content);
    return request;
}

// An unreadable or missing directory gives an empty list, which callers also read as "no files".
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX] = {};
    // readlink does not add a terminating NUL, so exactly n bytes are used. A path that is missing
    // or not a link gives an empty string.
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a link itself rather than its target. A missing path gives 0, so S_ISREG and
    // S_ISDIR both fail on it.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class HostFilesTest : public VeskDaemonServiceTest {
protected:
    void SetUp() override {
        VeskDaemonServiceTest::SetUp();
        // A fixed umask makes the file modes the daemon creates predictable; TearDown restores the
        // caller's mask.
        m_savedMask = umask(022);
        m_root = Helper()->GetHostRoot();
        // Plain entries left in the three host directories by earlier tests are removed. unlink
        // does not remove directories.
        for (const char* dir : {"icons", "desktop", "slink"}) {
            std::string path = m_root + "/" + dir;
            for (const std::string& name : Entries(path)) {
                unlink((path + "/" + name).c_str());
            }
        }
    }
    void TearDown() override { umask(m_savedMask); }

    int IntReply(uint32_t id, const google::protobuf::MessageLite& request) {
        return m_daemon.Ask<pb::IntResult>(id, request).result();
    }

    // The fixture is built anew for every test, so each test gets its own service.
    Daemon m_daemon;
    std::string m_root;
    mode_t m_savedMask = 022;
};

TEST_F(HostFilesTest, PathsForValidAndInvalidPackageNames) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"com.example.app", true},
        {"a.b-c_D9", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"com..example", false},
        {"com/example", false},
        {"../x", false},
        {"com example", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        pb::GetStartLinkPathParameter slink;
        slink.set_packagename(c.name);
        std::string icon =
            m_daemon.Ask<pb::FilePathParameter>(DAEMON_GEN_ICON_PATH, Named(c.name)).path();
        std::string desktop =
            m_daemon.Ask<pb::FilePathParameter>(DAEMON_GET_DESKTOP_PATH, Named(c.name)).path();
        std::string link =
            m_daemon.Ask<pb::StringResult>(DAEMON_GET_START_LINK_PATH, slink).result();
        // A valid name gives all three paths under the host root. Any invalid name makes all three
        // empty rather than only some.
        if (c.valid) {
            EXPECT_EQ(icon, m_root + "/icons/" + c.name + ".png");
            EXPECT_EQ(desktop, m_root + "/desktop/" + c.name + ".desktop");
            EXPECT_EQ(link, m_root + "/slink/" + c.name);
        } else {
            EXPECT_EQ(icon, "") << c.name;
            EXPECT_EQ(desktop, "") << c.name;
            EXPECT_EQ(link, "") << c.name;
        }
    }
}

// A host directory that the account replaced by a link is not used: nothing is written or
// removed at its target, and its paths are not handed out.
TEST_F(HostFilesTest, HostDirectoryReplacedByALinkIsRefused) {
    const std::string target = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(target + "/com.a.png", "theirs"));
    const std::string icons = m_root + "/icons";
    const std::string aside = m_root + "/icons.aside";
    // The real icons directory is moved aside and a link to another directory takes its name.
    ASSERT_EQ(rename(icons.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), icons.c_str()), 0);
    ResetBacklog();
    EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named("com.b", "image")), -1);
    EXPECT_EQ(m_daemon.Ask<pb::FilePathParameter>(DAEMON_GEN_ICON_PATH, Named("com.a")).path(), "");
    // RemoveIcon is called directly, and com.a.png at the link's target must survive it.
    m_daemon.RemoveIcon("com.a");
    EXPECT_TRUE(BacklogHas("host directory refused: " + icons));
    // The link is removed and the real directory restored before the checks, so later tests see
    // the usual layout.
    ASSERT_EQ(unlink(icons.c_str()), 0);
    ASSERT_EQ(rename(aside.c_str(), icons.c_str()), 0);
    EXPECT_EQ(Sandbox::ReadFile(target + "/com.a.png"), "theirs");
    EXPECT_EQ(access((target + "/com.b.png").c_str(), F_OK), -1);
}

TEST_F(HostFilesTest, IconsAndDesktopEntriesAreWrittenWholeAndReplaced) {
    const std::string icon = m_root + "/icons/com.a.png";
    const std::string image("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);  // not UTF-8, with a NUL
    EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named("com.a", image)), 0);
    EXPECT_EQ(Sandbox::ReadFile(icon), image);
    // The new file gets 0644 under the 022 umask set in SetUp.
    EXPECT_EQ(ModeOf(icon) & 07777, 0644u);

    // A second save replaces the file and its mode.
    ASSERT_EQ(chmod(icon.c_str(), 0600), 0);
    EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named("com.a", "second")), 0);
    EXPECT_EQ(Sandbox::ReadFile(icon), "second");
    EXPECT_EQ(ModeOf(icon) & 07777, 0644u);

    // A link at the path is replaced, never written through.
    const std::string outside = m_root + "/outside";
    ASSERT_TRUE(Sandbox::WriteFile(outside, "keep"));
    const std::string entry = m_root + "/desktop/com.a.desktop";
    ASSERT_EQ(symlink(outside.c_str(), entry.c_str()), 0);
    // The link at the entry's path points at outside, which must keep "keep" while the entry
    // becomes a regular file.
    EXPECT_EQ(IntReply(DAEMON_SAVE_DESKTOP, Named("com.a", "[Desktop Entry]\nName=A\n")), 0);
    EXPECT_TRUE(S_ISREG(ModeOf(entry)));
    EXPECT_EQ(Sandbox::ReadFile(entry), "[Desktop Entry]\nName=A\n");
    EXPECT_EQ(Sandbox::ReadFile(outside), "keep");
    EXPECT_EQ(IntReply(DAEMON_SAVE_DESKTOP, Named("com.a", "[Desktop Entry]\nName=B\n")), 0);
    EXPECT_EQ(Sandbox::ReadFile(entry), "[Desktop Entry]\nName=B\n");

    // Removals answer nothing, also for a file that is not there.
    for (uint32_t id : {DAEMON_REMOVE_ICON, DAEMON_REMOVE_DESKTOP, DAEMON_REMOVE_ICON}) {
        Service::Result removed = m_daemon.Send(id, Named("com.a").SerializeAsString());
        EXPECT_EQ(removed.status(), 0);
        EXPECT_TRUE(removed.payload().empty());
    }
    EXPECT_TRUE(Entries(m_root + "/icons").empty());
    EXPECT_TRUE(Entries(m_root + "/desktop").empty());

    // Refused names write nothing.
    for (const char* name : {"", ".", "../outside", "com/a"}) {
        // The log is cleared for each name so both records are checked for that name alone.
        ResetBacklog();
        EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named(name, "x")), -1) << name;
        EXPECT_EQ(IntReply(DAEMON_SAVE_DESKTOP, Named(name, "x")), -1) << name;
        EXPECT_TRUE(BacklogHas("invalid packageName:")) << name;
        EXPECT_TRUE(BacklogHas("save icon, file is empty!")) << name;
    }
    EXPECT_TRUE(Entries(m_root + "/icons").empty());
    EXPECT_TRUE(Entries(m_root + "/desktop").empty());
    EXPECT_EQ(Sandbox::ReadFile(outside), "keep");

    // A request that does not parse (a package name that is not UTF-8) runs nothing.
    ResetBacklog();
    // The package name is not UTF-8, so the request fails to parse and no handler runs.
    Service::Result bad =
        m_daemon.Send(DAEMON_SAVE_ICON, Named(std::string("com.\xff", 5), "x").SerializeAsString());
    EXPECT_EQ(bad.status(), -1);
    EXPECT_TRUE(bad.payload().empty());
    EXPECT_TRUE(BacklogHas("Transacted parameters parse error:parameters"));
    EXPECT_TRUE(Entries(m_root + "/icons").empty());
}

// A save that does not fit fails, leaves no partial file and keeps the icon it would replace.
TEST_F(HostFilesTest, ShortWriteFailsAndKeepsTheOldFile) {
    const std::string icons = m_root + "/icons";
    // A 64 KiB tmpfs over the icons directory lets a 1 MiB save run out of space.
    ASSERT_EQ(Sandbox::MountTmpfs(icons, 64 * 1024), 0);
    EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named("com.a", "small")), 0);
    // The large save fails, and the old icon must survive it.
    EXPECT_EQ(IntReply(DAEMON_SAVE_ICON, Named("com.a", std::string(1 << 20, 'x'))), -1);
    std::vector<std::string> left = Entries(icons);
    // Exactly one entry remains and it holds the old content, so the failed save left no partial
    // or extra file.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(Sandbox::ReadFile(icons + "/" + left.front()), "small");
    // MNT_DETACH unmounts at once, so the icons directory is back for later tests.
    ASSERT_EQ(umount2(icons.c_str(), MNT_DETACH), 0);
}

TEST_F(HostFilesTest, StartLinksPointAtTheRunningProgram) {
    const std::string slink = m_root + "/slink";
    // The start link must point at the running executable, which here is the test program itself.
    const std::string self = LinkTarget("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    pb::GenStartLinkParameter gen;
    gen.set_packagename("com.a");
    EXPECT_EQ(IntReply(DAEMON_GEN_START_LINK, gen), 0);
    EXPECT_EQ(LinkTarget(slink + "/com.a"), self);

    // An old link is replaced.
    ASSERT_EQ(unlink((slink + "/com.a").c_str()), 0);
    ASSERT_EQ(symlink("/elsewhere", (slink + "/com.a").c_str()), 0);
    // An existing link pointing elsewhere is replaced rather than making the call fail.
    EXPECT_EQ(IntReply(DAEMON_GEN_START_LINK, gen), 0);
    EXPECT_EQ(LinkTarget(slink + "/com.a"), self);

    pb::RemoveStartLinkParameter remove;
    remove.set_packagename("com.a");
    Service::Result removed = m_daemon.Send(DAEMON_REMOVE_START_LINK, remove.SerializeAsString());
    EXPECT_EQ(removed.status(), 0);
    EXPECT_TRUE(removed.payload().empty());
    EXPECT_TRUE(Entries(slink).empty());

    // A folder at the name stays, the link is not made, and no new name is left beside it.
    ASSERT_EQ(mkdir((slink + "/com.a").c_str(), 0755), 0);
    gen.set_packagename("com.a");
    // A directory at the link's name makes the call fail with -1, and it stays in place with no
    // other name created beside it.
    EXPECT_EQ(IntReply(DAEMON_GEN_START_LINK, gen), -1);
    EXPECT_TRUE(S_ISDIR(ModeOf(slink + "/com.a")));
    EXPECT_EQ(Entries(slink), std::vector<std::string>{"com.a"});
    ASSERT_EQ(rmdir((slink + "/com.a").c_str()), 0);

    // Names that would be the directory itself or leave it touch nothing.
    ASSERT_TRUE(Sandbox::WriteFile(slink + "/keep", ""));
    // Each refused name fails creation with -1. Removal still answers status 0, yet neither call
    // touches the slink directory or the "keep" file.
    for (const char* name : {"", ".", "..", "../slink", "a/b"}) {
        gen.set_packagename(name);
        EXPECT_EQ(IntReply(DAEMON_GEN_START_LINK, gen), -1) << name;
        remove.set_packagename(name);
        EXPECT_EQ(m_daemon.Send(DAEMON_REMOVE_START_LINK, remove.SerializeAsString()).status(), 0);
        EXPECT_TRUE(S_ISDIR(ModeOf(slink))) << name;
    }
    EXPECT_EQ(Entries(slink), std::vector<std::string>{"keep"});

    // Without the directory the link cannot be made.
    std::string moved = slink + ".away";
    ASSERT_EQ(rename(slink.c_str(), moved.c_str()), 0);
    gen.set_packagename("com.a");
    ResetBacklog();
    // With the directory gone, the call fails with -1 and logs both the ENOENT open error and the
    // refusal.
    EXPECT_EQ(IntReply(DAEMON_GEN_START_LINK, gen), -1);
    EXPECT_TRUE(BacklogHas("open directory failed, err=" + std::to_string(ENOENT)));
    EXPECT_TRUE(BacklogHas("host directory refused: " + slink));
    ASSERT_EQ(rename(moved.c_str(), slink.c_str()), 0);
}

TEST_F(VeskDaemonServiceTest, StartUpFailsWhenTheConfigurationCannotBeWritten) {
    std::string moved = m_configs + ".away";
    // Moving the configs directory away means the configuration cannot be written at start-up.
    ASSERT_EQ(rename(m_configs.c_str(), moved.c_str()), 0);
    VeskDaemonService daemon("test");
    ResetBacklog();
    // Prepare reports kFailed instead of serving without a configuration.
    EXPECT_EQ(daemon.Prepare(), VeskDaemonService::Prepared::kFailed);
    EXPECT_TRUE(BacklogHas("Load vesk configuration failed!"));
    // The path of the daemon's socket is its address without DOMAIN_PREFIX; no file must exist
    // there.
    std::string socket = Helper()->GetSocketAddress(VESK_DAEMON_LINK).substr(DOMAIN_PREFIX.size());
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << "nothing is served";
    // The configs directory is moved back so later tests find it.
    ASSERT_EQ(rename(moved.c_str(), m_configs.c_str()), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
