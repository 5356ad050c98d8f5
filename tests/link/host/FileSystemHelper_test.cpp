/*
 * Tests FileSystemHelper's static file operations, each in a fresh temporary directory from the
 * sandbox. SaveFile must replace a name with a new file of the given mode: it never writes in
 * place or through a link, and on failure it keeps the old file and leaves no temporary behind.
 * CopyFile must copy the bytes and the source's mode, and refuse a non-regular source or a name
 * held by another user. GetFileMd5 must match md5sum without ever handing the name to a shell. The
 * helpers Names, Mode and Md5sum check each result independently of the code under test.
 */
#include "link/host/FileSystemHelper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlantedName.h"
#include "tests/support/ReadyChild.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::Plant;
using test::PlantedName;
using test::ResetBacklog;
using test::Sandbox;

class FileSystemHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // A fixed mask makes the expected modes exact: 0664 asked for becomes 0644.
        umask(022);
        // A new directory per test, so Names lists only what that test created.
        m_dir = Sandbox::MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        ResetBacklog();
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Sorted names without "." and "..", so comparisons do not depend on readdir order; the list
    // is empty if the directory cannot be opened.
    static std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (d != nullptr) {
            struct dirent* e = readdir(d);
            if (e == nullptr) {
                break;
            }
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.push_back(e->d_name);
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Uses lstat so a symbolic link reports itself rather than its target; -1 for a missing name.
    static int Mode(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode) : -1;
    }

    static std::string Md5sum(const std::string& path) {
        // The "--" keeps a name that begins with a dash from being read as an option; only the
        // first field, the digest, is kept.
        std::string line = Sandbox::RunOutput({"/usr/bin/md5sum", "--", path});
        return line.substr(0, line.find(' '));
    }

    std::string m_dir;
};

TEST_F(FileSystemHelperTest, SaveFileReplacesWithANewFileOfTheGivenMode) {
    std::string path = Path("cfg");
    ASSERT_EQ(FileSystemHelper::SaveFile(path, "old", 0600), 0);
    // A second hard link to the same inode tells replacing apart from rewriting: only a
    // replacement leaves "old" under old-link.
    ASSERT_EQ(link(path.c_str(), Path("old-link").c_str()), 0);

    // The length is given explicitly so the bytes after the embedded NUL stay in the string, which
    // checks that SaveFile writes by length.
    std::string content("new\0content", 11);
    ASSERT_EQ(FileSystemHelper::SaveFile(path, content, 0664), 0);
    EXPECT_EQ(Sandbox::ReadFile(path), content);
    EXPECT_EQ(Mode(path), S_IFREG | 0644);  // 0664 less the mask
    // Replaced, not written in place: the old inode still holds the old bytes.
    EXPECT_EQ(Sandbox::ReadFile(Path("old-link")), "old");

    ASSERT_EQ(FileSystemHelper::SaveFile(path, "", 0644), 0);
    EXPECT_EQ(Sandbox::ReadFile(path), "");
    // Saving empty content still leaves the file, and no temporary name stays in the directory.
    EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"cfg", "old-link"}));
}

TEST_F(FileSystemHelperTest, SaveFileOnAFullFileSystemKeepsTheOldFile) {
    std::string small = Path("small");
    // A 16 KiB tmpfs cannot hold the 64 KiB content below, so that write must fail.
    ASSERT_EQ(Sandbox::MountTmpfs(small, 16 * 1024), 0);
    std::string path = small + "/icon.png";
    ASSERT_EQ(FileSystemHelper::SaveFile(path, "old icon", 0644), 0);

    EXPECT_EQ(FileSystemHelper::SaveFile(path, std::string(64 * 1024, 'x'), 0644), -1);
    EXPECT_TRUE(BacklogHas("Save file failed"));
    EXPECT_EQ(Sandbox::ReadFile(path), "old icon");
    EXPECT_EQ(Names(small), std::vector<std::string>{"icon.png"});  // no temporary left
}

TEST_F(FileSystemHelperTest, SaveFileNeverWritesThroughALink) {
    std::string victim = Path("victim");
    ASSERT_EQ(FileSystemHelper::SaveFile(victim, "precious", 0644), 0);
    // One link points to an existing file and one is dangling. SaveFile must replace each link
    // itself with a regular file, leaving the victim unchanged and never creating "absent".
    ASSERT_EQ(symlink(victim.c_str(), Path("planted").c_str()), 0);
    ASSERT_EQ(symlink(Path("absent").c_str(), Path("dangling").c_str()), 0);

    EXPECT_EQ(FileSystemHelper::SaveFile(Path("planted"), "mine", 0644), 0);
    EXPECT_EQ(FileSystemHelper::SaveFile(Path("dangling"), "mine", 0644), 0);
    EXPECT_EQ(Sandbox::ReadFile(victim), "precious");
    EXPECT_TRUE(S_ISREG(Mode(Path("planted"))));
    EXPECT_EQ(Sandbox::ReadFile(Path("planted")), "mine");
    EXPECT_EQ(access(Path("absent").c_str(), F_OK), -1);
}

TEST_F(FileSystemHelperTest, SaveFileRefusals) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // A directory as the target is refused with -1 and an "invalid param" log line, and stays a
    // directory.
    EXPECT_EQ(FileSystemHelper::SaveFile(Path("dir"), "x", 0644), -1);
    EXPECT_TRUE(BacklogHas("invalid param " + Path("dir")));
    EXPECT_TRUE(S_ISDIR(Mode(Path("dir"))));

    // A missing parent directory fails with errno 2 (ENOENT), which both log lines record.
    EXPECT_EQ(FileSystemHelper::SaveFile(Path("missing/file"), "x", 0644), -1);
    EXPECT_TRUE(BacklogHas("create file failed, err=2"));
    EXPECT_TRUE(BacklogHas("Could not create output file "));
}

TEST_F(FileSystemHelperTest, CopyFileGivesIdenticalCopiesWithTheSourceMode) {
    // Sizes of 0, exactly 8192, one byte over, and three blocks plus 5, so an empty file, a full
    // last chunk and a partial last chunk are all covered.
    for (size_t size : {size_t{0}, size_t{8192}, size_t{8193}, size_t{3 * 8192 + 5}}) {
        std::string content;
        for (size_t i = 0; i < size; ++i) {
            // The byte pattern changes both within and between 8192-byte blocks, so a block copied
            // twice or out of place changes the content.
            content.push_back(static_cast<char>(i * 7 + i / 8192));
        }
        std::string source = Path("src" + std::to_string(size));
        std::string copy = Path("copy" + std::to_string(size));
        ASSERT_EQ(FileSystemHelper::SaveFile(source, content, 0750), 0);
        // A stale destination with mode 0600 shows that the copy replaces both its content and its
        // mode with the source's 0750.
        ASSERT_EQ(FileSystemHelper::SaveFile(copy, "stale", 0600), 0);
        EXPECT_TRUE(FileSystemHelper::CopyFile(source, copy)) << size;
        EXPECT_EQ(Sandbox::ReadFile(copy), content) << size;
        EXPECT_EQ(Mode(copy), S_IFREG | 0750) << size;
    }
}

TEST_F(FileSystemHelperTest, CopyFileFailuresLeaveTheDestinationAlone) {
    std::string dest = Path("dest");
    ASSERT_EQ(FileSystemHelper::SaveFile(dest, "keep me", 0644), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);

    EXPECT_FALSE(FileSystemHelper::CopyFile(Path("missing"), dest));
    // A missing source already fails when its canonical name is taken, with errno 2.
    EXPECT_TRUE(BacklogHas("get canonical absolute name failed, err=2"));
    // A source that is no regular file (a directory) is refused, with what it is.
    std::string why;
    EXPECT_FALSE(FileSystemHelper::CopyFile(Path("dir"), dest, &why));
    EXPECT_TRUE(BacklogHas("copy refused, the source is a directory of uid 0"));
    // The reason names the source's type, owner, mode and link count; an empty directory has 2
    // links.
    EXPECT_EQ(why, Path("dir") + " is a directory of uid 0, mode 755, 2 links, not a file to copy");
    EXPECT_EQ(Sandbox::ReadFile(dest), "keep me");

    // A directory as the destination is refused, and Names shows nothing new was created beside
    // dest and dir.
    EXPECT_FALSE(FileSystemHelper::CopyFile(dest, Path("dir")));
    EXPECT_TRUE(BacklogHas("invalid param " + Path("dir")));
    EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"dest", "dir"}));
}

// A user who is not root copies into a sticky folder (1777) where another user put names first:
// a link to that user's own file, a file every user may write, a FIFO. Each is left as it was,
// nothing is written through it, the FIFO holds nothing, and the reason names what holds the
// name; a name of the user's own is replaced.
TEST_F(FileSystemHelperTest, CopyFileLeavesTheNamesOfAnotherUser) {
    constexpr uid_t kDesktopUid = 1500;
    // Others get search permission, so the child running as uid 1500 can reach the entries below.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    std::string source = Path("entry");
    ASSERT_EQ(FileSystemHelper::SaveFile(source, "[Desktop Entry]\nName=Notes\n", 0644), 0);
    std::string profile = Path("profile");
    ASSERT_EQ(FileSystemHelper::SaveFile(profile, "profile", 0644), 0);
    // The planted link points at this file owned by the desktop user, so a write through the link
    // would show here.
    ASSERT_EQ(chown(profile.c_str(), kDesktopUid, kDesktopUid), 0);
    std::string sticky = Path("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    PlantedName link(Plant::kLink, sticky + "/link", test::kOtherUserUid, profile);
    PlantedName file(Plant::kFile, sticky + "/file", test::kOtherUserUid);
    PlantedName fifo(Plant::kFifo, sticky + "/fifo", test::kOtherUserUid);
    ASSERT_TRUE(link.Ok() && file.Ok() && fifo.Ok());
    // Writable by all, so plain permissions would not stop a write; only the owner check can
    // refuse it.
    ASSERT_EQ(chmod((sticky + "/file").c_str(), 0666), 0);
    ASSERT_EQ(FileSystemHelper::SaveFile(sticky + "/own", "old", 0644), 0);
    // Owned by the desktop user itself, so this name is the one that must be replaced.
    ASSERT_EQ(chown((sticky + "/own").c_str(), kDesktopUid, kDesktopUid), 0);

    // The copies run in a child of the desktop user's uid; each answer is one line. A copy
    // held by the FIFO ends at the child's alarm, and fails the test.
    auto start = std::chrono::steady_clock::now();
    // AnswerOfChild runs the lambda in a child process and returns the string it produced; 10 is
    // the child's alarm in seconds.
    std::string got = test::AnswerOfChild(
        [&]() -> std::string {
            if (!test::ReadyChild::BecomeUser(kDesktopUid)) {
                return "not uid " + std::to_string(kDesktopUid);
            }
            std::string out;
            for (const char* name : {"link", "file", "fifo", "own"}) {
                std::string why;
                bool copied = FileSystemHelper::CopyFile(source, sticky + "/" + name, &why);
                out += std::string(name) + (copied ? " copied" : " " + why) + "\n";
            }
            return out;
        },
        10);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);  // the FIFO held nothing
    EXPECT_EQ(got,
              "link the name is held by a symbolic link of uid 65534, mode 777, 1 link, not this "
              "user's\n"
              "file the name is held by a file of uid 65534, mode 666, 1 link, not this user's\n"
              "fifo the name is held by a FIFO of uid 65534, mode 644, 1 link, not this user's\n"
              "own copied\n");
    EXPECT_EQ(Sandbox::ReadFile(profile), "profile");
    // The planted file keeps the content it was planted with.
    EXPECT_EQ(Sandbox::ReadFile(sticky + "/file"), "keep");
    EXPECT_TRUE(S_ISLNK(Mode(sticky + "/link")));
    EXPECT_TRUE(S_ISFIFO(Mode(sticky + "/fifo")));
    EXPECT_EQ(Sandbox::ReadFile(sticky + "/own"), "[Desktop Entry]\nName=Notes\n");
    // No temporary or extra name is left in the sticky directory.
    EXPECT_EQ(Names(sticky), (std::vector<std::string>{"fifo", "file", "link", "own"}));
}

TEST_F(FileSystemHelperTest, Md5MatchesMd5sumAndNeverReachesAShell) {
    // Were the name handed to a shell in quotes, it would run "touch pwned" in the working
    // directory.
    std::string quoted = Path("it's '; touch pwned; '");
    // Just over three 8192-byte blocks, so the digest covers a partial last block.
    std::string content(3 * 8192 + 17, 'q');
    ASSERT_EQ(FileSystemHelper::SaveFile(quoted, content, 0644), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    std::string digest = FileSystemHelper::GetFileMd5(quoted);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest, Md5sum(quoted));
    EXPECT_EQ(access(Path("pwned").c_str(), F_OK), -1);

    ASSERT_EQ(symlink(quoted.c_str(), Path("link").c_str()), 0);
    // A symbolic link is followed: its digest is the target's.
    EXPECT_EQ(FileSystemHelper::GetFileMd5(Path("link")), digest);

    ASSERT_EQ(FileSystemHelper::SaveFile(Path("empty"), "", 0644), 0);
    EXPECT_EQ(FileSystemHelper::GetFileMd5(Path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileSystemHelperTest, Md5Refusals) {
    // A directory yields an empty digest and an "invalid path" log line.
    EXPECT_EQ(FileSystemHelper::GetFileMd5(m_dir), "");
    EXPECT_TRUE(BacklogHas("invalid path, path:" + m_dir));
    EXPECT_EQ(FileSystemHelper::GetFileMd5(Path("missing")), "");
    EXPECT_TRUE(BacklogHas("Get RealPath Failed 2"));

    // 4096 bytes are attempted (and fail in realpath); 4097 are refused before.
    std::string longPath = "/" + std::string(4095, 'a');
    EXPECT_EQ(FileSystemHelper::GetFileMd5(longPath), "");
    EXPECT_FALSE(BacklogHas("path too long"));
    EXPECT_EQ(FileSystemHelper::GetFileMd5(longPath + "a"), "");
    EXPECT_TRUE(BacklogHas("path too long, path:/aaa"));

    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    // A FIFO yields an empty digest.
    EXPECT_EQ(FileSystemHelper::GetFileMd5(Path("fifo")), "");
}

TEST_F(FileSystemHelperTest, SmallOperations) {
    bool isDirectory = true;
    EXPECT_EQ(FileSystemHelper::IsDirectory(Path("missing"), &isDirectory), 0);
    EXPECT_FALSE(isDirectory);
    EXPECT_EQ(FileSystemHelper::IsDirectory(m_dir, &isDirectory), 0);
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(BacklogHas("FileSystemHelper"));

    std::string file = Path("file");
    ASSERT_EQ(FileSystemHelper::SaveFile(file, "content", 0600), 0);
    // CreateFile on an existing file returns 0 and leaves its content and mode 0600 unchanged.
    EXPECT_EQ(FileSystemHelper::CreateFile(file, 0644), 0);
    EXPECT_EQ(Sandbox::ReadFile(file), "content");
    EXPECT_EQ(Mode(file), S_IFREG | 0600);
    // GetFileMode returns the full st_mode, type bits included.
    EXPECT_EQ(FileSystemHelper::GetFileMode(file), S_IFREG | 0600);

    // An existing name returns 0 even when it is a regular file. A missing parent fails with
    // ENOENT, since no parents are created.
    EXPECT_EQ(FileSystemHelper::CreateDirectory(m_dir, 0755), 0);
    EXPECT_EQ(FileSystemHelper::CreateDirectory(file, 0755), 0);
    EXPECT_EQ(FileSystemHelper::CreateDirectory(Path("a/b"), 0755), -1);
    EXPECT_TRUE(BacklogHas("create directory failed, err=2"));

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The inode matches stat's; a missing name gives -1 and logs errno 2.
    EXPECT_EQ(FileSystemHelper::GetINode(file), static_cast<long>(st.st_ino));
    EXPECT_EQ(FileSystemHelper::GetINode(Path("missing")), -1);
    EXPECT_TRUE(BacklogHas("stat error:2"));

    FileSystemHelper::DeleteFile(file);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
    // Deleting a name that is already gone only logs errno 2, because DeleteFile returns nothing.
    FileSystemHelper::DeleteFile(file);
    EXPECT_TRUE(BacklogHas("delete file failed, err=2"));
}

}  // namespace
}  // namespace Vesk
