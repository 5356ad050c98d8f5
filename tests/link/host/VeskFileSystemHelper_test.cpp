#include "link/host/VeskFileSystemHelper.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>
#include <sstream>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadyChild.h"
#include "tests/support/RenameHook.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;
using test::Sandbox;

// The helper is one instance per process that caches what it has read, so every case runs in
// a child process of its own; the child's answer comes back as text.
std::string InChild(const std::function<std::string()>& body) {
    return test::AnswerOfChild([&] {
        ResetBacklog();
        return body();
    });
}

VeskFileSystemHelper* Helper() {
    return VeskFileSystemHelper::GetInstance();
}

class VeskFileSystemHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        umask(022);
        unlink(HOST_ROOT_RECORD.c_str());
    }
    void TearDown() override {
        if (Sandbox::Inside()) {
            unlink(HOST_ROOT_RECORD.c_str());
        }
    }

    static void Record(const std::string& content) {
        ASSERT_TRUE(Sandbox::WriteFile(HOST_ROOT_RECORD, content));
    }
};

TEST(JoinPathTest, ExactlyOneSlashAtTheSeam) {
    struct Case {
        const char* dir;
        const char* name;
        const char* result;
    } cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},    {"/a", "/b", "/a/b"},
        {"/a/", "/b", "/a/b"}, {"/a/", "//b", "/a//b"}, {"/a", "", "/a"},
        {"", "/b", "b"},       {"", "b", "b"},          {"Domain:", "/x/y", "Domain:/x/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinPath(c.dir, c.name), c.result) << c.dir << " + " << c.name;
    }
}

TEST_F(VeskFileSystemHelperTest, HostRootIsTheFirstWordOfARecordOfAtMost1024Bytes) {
    std::string longRoot = "/" + std::string(1022, 'r');  // with its line feed: 1024 bytes
    struct Case {
        std::string record;
        std::string root;
        const char* record_text;  // expected log text, or null for none
    } cases[] = {
        {"/home/u\n", "/home/u", nullptr},
        {"  /home/u other words\n", "/home/u", nullptr},
        {"\t/home/u", "/home/u", nullptr},
        {longRoot + "\n", longRoot, nullptr},
        {longRoot + "r\n", "", "cfg file over max size error"},
        {"", "", nullptr},
        {" \n\t\r\n", "", nullptr},
    };
    for (const Case& c : cases) {
        Record(c.record);
        std::string answer = InChild([&] {
            std::string first = Helper()->GetHostRoot();
            std::string second = Helper()->GetHostRoot();
            bool logged = c.record_text != nullptr && BacklogHas(c.record_text);
            return first + "|" + second + "|" + (logged ? "logged" : "");
        });
        EXPECT_EQ(answer, c.root + "|" + c.root + "|" + (c.record_text ? "logged" : ""))
            << c.record.size() << " bytes";
    }
}

// The record's directory is open to every user (the sandbox's 1777): a record is trusted only as
// a regular file of one name of root or of the reader's own user that no one else may write, never
// through a link; anything else is refused with one record naming its kind and owner, whatever root
// it names.
TEST_F(VeskFileSystemHelperTest, PlantedRecordsAreRefused) {
    constexpr uid_t kUser = 1500;  // a desktop user who is not root
    constexpr uid_t kOther = 65534;
    const std::string planted = Sandbox::MakeTempDir() + "/planted.cfg";
    struct passwd* nobody = getpwuid(kOther);
    ASSERT_NE(nobody, nullptr);
    const std::string otherHome = nobody->pw_dir;
    auto recordOf = [](const std::string& root, uid_t owner, mode_t mode) {
        Record(root + "\n");
        ASSERT_EQ(chown(HOST_ROOT_RECORD.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(HOST_ROOT_RECORD.c_str(), mode), 0);
    };
    const std::string refused = "host root record " + HOST_ROOT_RECORD + " refused: ";
    struct Case {
        const char* name;
        uid_t reader;
        std::function<void()> plant;
        std::string root;
        std::string record_text;  // "" for none
    } cases[] = {
        {"root's, 0644", 0, [&] { recordOf("/home/r", 0, 0644); }, "/home/r", ""},
        {"root's, read by a user", kUser, [&] { recordOf("/home/r", 0, 0644); }, "/home/r", ""},
        {"the reader's own", kUser, [&] { recordOf("/home/u", kUser, 0644); }, "/home/u", ""},
        {"another user's", 0, [&] { recordOf("/home/other", kOther, 0644); }, "",
         refused + "a file of uid 65534, mode 644, 1 link"},
        // Whatever it names: the other user's own home would send the reader to that user's
        // host services.
        {"another user's naming that user's own home, read by a user", kUser,
         [&] { recordOf(otherHome, kOther, 0644); }, "",
         refused + "a file of uid 65534, mode 644, 1 link"},
        {"another user's naming that user's own home, read by root", 0,
         [&] { recordOf(otherHome, kOther, 0644); }, "",
         refused + "a file of uid 65534, mode 644, 1 link"},
        {"a user's, read by root", 0, [&] { recordOf("/home/u", kUser, 0644); }, "",
         refused + "a file of uid 1500, mode 644, 1 link"},
        {"another user's that the reader cannot read", kUser,
         [&] { recordOf("/home/other", kOther, 0600); }, "",
         refused + "a file of uid 65534, mode 600, 1 link"},
        {"writable by its group", 0, [&] { recordOf("/home/other", 0, 0664); }, "",
         refused + "a file of uid 0, mode 664, 1 link"},
        {"writable by all", 0, [&] { recordOf("/home/other", 0, 0666); }, "",
         refused + "a file of uid 0, mode 666, 1 link"},
        // A second name of a good record (a hard link another user may make of a file of
        // root's where links are not protected) is no record root wrote.
        {"a second name of root's file", 0,
         [&] {
             recordOf("/home/r", 0, 0644);
             ASSERT_EQ(link(HOST_ROOT_RECORD.c_str(), planted.c_str()), 0);
         },
         "", refused + "a file of uid 0, mode 644, 2 links"},
        {"a link to a good record", 0,
         [&] {
             ASSERT_TRUE(Sandbox::WriteFile(planted, "/home/other\n"));
             ASSERT_EQ(symlink(planted.c_str(), HOST_ROOT_RECORD.c_str()), 0);
         },
         "", refused + "a symbolic link of uid 0, mode 777, 1 link"},
        {"another user's link, read by a user", kUser,
         [&] {
             ASSERT_TRUE(Sandbox::WriteFile(planted, "/home/other\n"));
             ASSERT_EQ(symlink(planted.c_str(), HOST_ROOT_RECORD.c_str()), 0);
             ASSERT_EQ(lchown(HOST_ROOT_RECORD.c_str(), kOther, kOther), 0);
         },
         "", refused + "a symbolic link of uid 65534, mode 777, 1 link"},
    };
    for (const Case& c : cases) {
        unlink(HOST_ROOT_RECORD.c_str());
        unlink(planted.c_str());
        c.plant();
        std::string answer = InChild([&]() -> std::string {
            if (c.reader != 0 && (setgid(c.reader) != 0 || setuid(c.reader) != 0)) {
                return "setuid failed";
            }
            std::string root = Helper()->GetHostRoot();
            int records = 0;  // of this one read
            for (const std::string& record : Logger::Instance().Backlog()) {
                records += record.find(" E Vesk_VeskFileSystemHelper: ") != std::string::npos;
            }
            std::string address = Helper()->GetSocketAddress("veskDaemon");
            bool logged = c.record_text.empty() || BacklogHas(c.record_text);
            return root + "|" + address + "|" + (logged ? "logged" : "") + "|" +
                   std::to_string(records);
        });
        EXPECT_EQ(answer, c.root + "|Domain:" + c.root + "/socket/veskDaemon.socket|logged|" +
                              (c.record_text.empty() ? "0" : "1"))
            << c.name;
    }
}

// The folder given to a desktop user who is not root in either form the README offers: 0755, or
// 1775 with the group of the Android side's system user, whose members make names of their own
// there but, under the sticky bit, replace none of the owner's. The record that user's Vesk_init
// writes is taken by every reader, root, that user, the Android side's system processes, which
// run as root or as a system user of their own (the input method's 1000), and any other user,
// since that user decides every name in the folder anyway. In a folder whose group may replace
// the owner's names (0775), or that is open to all (1777), only root's and the reader's own
// records count, and the folder names no user.
TEST_F(VeskFileSystemHelperTest, TheSocketFolderUsersRecordIsTakenByEveryReader) {
    constexpr uid_t kUser = Sandbox::kDesktopUid;
    constexpr uid_t kAndroidSystem = 1000;
    constexpr uid_t kOther = 65534;
    Record("/home/u\n");
    ASSERT_EQ(chown(HOST_ROOT_RECORD.c_str(), kUser, kUser), 0);
    struct stat folder {};
    ASSERT_EQ(lstat(Sandbox::kSocketDir, &folder), 0);
    struct Case {
        uid_t reader;
        mode_t folderMode;
        bool taken;
    } cases[] = {
        {0, 0755, true},
        {kUser, 0755, true},
        {kAndroidSystem, 0755, true},
        {kOther, 0755, true},
        {0, 01775, true},
        {kAndroidSystem, 01775, true},
        {kOther, 01775, true},
        {kAndroidSystem, 0775, false},
        {kAndroidSystem, 01777, false},
        {kAndroidSystem, 0757, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chown(Sandbox::kSocketDir, kUser, kAndroidSystem), 0);
        ASSERT_EQ(chmod(Sandbox::kSocketDir, c.folderMode), 0);
        std::string answer = InChild([&]() -> std::string {
            if (c.reader != 0 && (setgid(c.reader) != 0 || setuid(c.reader) != 0)) {
                return "setuid failed";
            }
            // The read first: the operands of + are not sequenced, so a record looked for in the
            // same expression may be looked for before the read that writes it.
            std::string root = Helper()->GetHostRoot();
            return root + "|" +
                   (BacklogHas("refused: a file of uid 1500, mode 644, 1 link") ? "refused" : "") +
                   "|" + std::to_string(VeskFileSystemHelper::SocketFolderUser());
        });
        EXPECT_EQ(answer, c.taken ? "/home/u||1500" : "|refused|-1")
            << "read by uid " << c.reader << ", folder mode " << std::oct << c.folderMode;
    }
    EXPECT_EQ(chown(Sandbox::kSocketDir, folder.st_uid, folder.st_gid), 0);
    EXPECT_EQ(chmod(Sandbox::kSocketDir, folder.st_mode & 07777), 0);
}

TEST_F(VeskFileSystemHelperTest, RecordIsReadOnFirstUseAndThenKept) {
    std::string answer = InChild([] {
        std::ostringstream out;
        out << Helper()->GetSocketAddress("authIdentity") << "|" << BacklogHas("Open file errno: 2")
            << "|" << Helper()->GetHostDir(0) << "|"
            << Helper()->GetLockFile(VeskFileSystemHelper::LOCK_QRVS) << "|";
        Sandbox::WriteFile(HOST_ROOT_RECORD, "/home/u\n");
        out << Helper()->GetSocketAddress("authIdentity") << "|";
        Sandbox::WriteFile(HOST_ROOT_RECORD, "/elsewhere\n");
        out << Helper()->GetHostRoot();
        return out.str();
    });
    EXPECT_EQ(answer,
              "Domain:/socket/authIdentity.socket|1|||"
              "Domain:/home/u/socket/authIdentity.socket|/home/u");
}

TEST_F(VeskFileSystemHelperTest, AddressesDirectoriesAndLockFile) {
    Record("/srv/h/\n");
    std::string answer = InChild([] {
        std::ostringstream out;
        for (const char* name : {"authIdentity", "log", "veskDaemon", "containerManager", "quorva",
                                 "window3", "Log", ""}) {
            out << Helper()->GetSocketAddress(name) << "\n";
        }
        for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
            out << Helper()->GetHostDir(type) << "\n";
        }
        out << Helper()->GetLockFile(VeskFileSystemHelper::LOCK_QRVS) << "\n"
            << "[" << Helper()->GetLockFile(7) << "]\n";
        return out.str();
    });
    EXPECT_EQ(answer,
              "Domain:/srv/h/socket/authIdentity.socket\n"
              "Domain:/srv/h/socket/log.socket\n"
              "Domain:/srv/h/socket/veskDaemon.socket\n"
              "Domain:/srv/h/socket/containerManager.socket\n"
              "Domain:/var/lib/.vesksocket/quorva.socket\n"
              "Domain:/var/lib/.vesksocket/window3.socket\n"
              "Domain:/var/lib/.vesksocket/Log.socket\n"
              "Domain:/var/lib/.vesksocket/.socket\n"
              "/srv/h/log\n/srv/h/icons\n/srv/h/configs\n/srv/h/slink\n/srv/h/desktop\n"
              "/srv/h/socket\n/srv/h/\n"
              "/srv/h/VeskService-QRVS-Lock\n[]\n");
}

TEST_F(VeskFileSystemHelperTest, InitTwiceMakesTheLayoutAndRewritesTheRecord) {
    const std::string home = Sandbox::kHome;
    const std::string lock = home + "/VeskService-QRVS-Lock";
    std::string answer = InChild([&] {
        std::ostringstream out;
        out << Helper()->Init() << "|" << Helper()->GetHostRoot() << "|";
        Sandbox::WriteFile(lock, "held");
        Sandbox::WriteFile(HOST_ROOT_RECORD, "/stale\n");
        out << Helper()->Init();
        return out.str();
    });
    EXPECT_EQ(answer, "0|" + home + "|0");
    EXPECT_EQ(Sandbox::ReadFile(HOST_ROOT_RECORD), home + "\n");
    struct stat st {};
    ASSERT_EQ(stat(HOST_ROOT_RECORD.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    for (const char* dir : {"log", "icons", "configs", "slink", "desktop", "socket"}) {
        ASSERT_EQ(stat((home + "/" + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << dir;
    }
    EXPECT_EQ(Sandbox::ReadFile(lock), "held");
}

TEST_F(VeskFileSystemHelperTest, InitFailsWithoutTheSocketDirectory) {
    const std::string off = std::string(Sandbox::kSocketDir) + ".off";
    ASSERT_EQ(rename(Sandbox::kSocketDir, off.c_str()), 0);
    std::string answer = InChild([] {
        std::ostringstream out;
        out << Helper()->Init() << "|" << BacklogHas("Could not create output file ") << "|"
            << BacklogHas("init, save vesk cfg failed");
        return out.str();
    });
    ASSERT_EQ(rename(off.c_str(), Sandbox::kSocketDir), 0);
    EXPECT_EQ(answer, "-1|1|1");
}

// Another user who keeps a folder coming and going at the record's path, a step ahead of every
// try: what kept the record out is named, a folder there by its kind and EISDIR, never a bare
// "try again".
TEST_F(VeskFileSystemHelperTest, ARecordKeptOutAtEveryTryNamesWhatStandsThere) {
    ASSERT_EQ(mkdir(HOST_ROOT_RECORD.c_str(), 0755), 0);
    std::string answer = InChild([] {
        test::RenameHook::BeforeEach([](const char* to) {
            if (to != nullptr && HOST_ROOT_RECORD == to && rmdir(to) != 0) {
                mkdir(to, 0755);
            }
        });
        std::ostringstream out;
        out << Helper()->SaveHostRoot() << "|"
            << BacklogHas("host root record " + HOST_ROOT_RECORD +
                          " cannot be replaced: a directory of uid 0, mode 755, 2 links, "
                          "errno=21");
        return out.str();
    });
    rmdir(HOST_ROOT_RECORD.c_str());
    EXPECT_EQ(answer, "-1|1");
}

// Runs body in a child whose account database gives the account the home `home` (or, with
// uid set, runs as an account that has no entry at all). HOME always points elsewhere: the
// home never comes from the environment.
std::string WithAccount(const std::string& home, uid_t uid,
                        const std::function<std::string()>& body) {
    return InChild([&]() -> std::string {
        setenv("HOME", "/from/the/environment", 1);
        if (uid != 0) {
            if (setuid(uid) != 0) {
                return "setuid failed";
            }
            return body();
        }
        std::istringstream lines(Sandbox::ReadFile("/etc/passwd"));
        std::string line;
        std::string patched;
        while (std::getline(lines, line)) {
            if (line.rfind("root:x:0:", 0) == 0) {
                line = "root:x:0:0:root:" + home + ":/bin/sh";
            }
            patched += line + "\n";
        }
        std::string file = Sandbox::MakeTempDir() + "/passwd";
        if (!Sandbox::WriteFile(file, patched) || unshare(CLONE_NEWNS) != 0 ||
            mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return "cannot patch the account database";
        }
        return body();
    });
}

TEST_F(VeskFileSystemHelperTest, HomeComesFromTheAccountDatabaseAndBadHomesAreRefused) {
    ASSERT_EQ(getuid(), 0u) << "the sandbox runs as root";
    struct Case {
        std::string home;
        uid_t uid;
        std::string expected;  // the home, or the record that refuses it
    } cases[] = {
        {"/h", 0, "/h"},
        {"/a/..b", 0, "/a/..b"},
        {"/home/x/..", 0, "illegal user path:/home/x/.."},
        {"/a/../b", 0, "illegal user path:/a/../b"},
        {"", 0, "illegal user path:"},
        {"", 54321, "no account entry for uid=54321"},
    };
    for (const Case& c : cases) {
        std::string answer = WithAccount(c.home, c.uid, [&]() -> std::string {
            std::string home = Helper()->GetUserHome();
            if (!home.empty()) {
                return home;
            }
            // A refused home is no host root either.
            if (Helper()->SaveHostRoot() != -1 || !BacklogHas("vesk dir is invalid")) {
                return "saved without a home";
            }
            return BacklogHas(c.expected) ? c.expected : "no record";
        });
        EXPECT_EQ(answer, c.expected) << "home '" << c.home << "' uid " << c.uid;
    }
    EXPECT_EQ(access(HOST_ROOT_RECORD.c_str(), F_OK), -1);
}

}  // namespace
}  // namespace Vesk
