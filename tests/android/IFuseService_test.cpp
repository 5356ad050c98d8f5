// The FUSE back-end client against the stand-in Android side, which serves a real directory
// and answers with the 64-bit ARM images of stat, statvfs and directory entries: every
// operation with its method id and request, the images decoded into this host's structures,
// replies that do not fit (wrong image sizes, forged entry counts, names without an end, reads
// longer than the buffer or claiming more than they carry), codes passed through, and a link
// that drops. The program runs as <dir>/Vesk beside a key-service host
// (support/HostPeerMain.cpp).
#include "android/IFuseService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// A structure filled with a pattern, to see whether a failed call wrote into it.
template <typename T>
T Marked() {
    // The value is left uninitialised and then every byte, padding included, is set to 0x5a, so a
    // later byte-by-byte compare sees a known pattern everywhere.
    T value;
    std::memset(&value, 0x5a, sizeof(value));
    return value;
}

template <typename T>
bool IsMarked(const T& value) {
    // A fresh marked value is built and all sizeof(T) bytes are compared, so a call that writes
    // even one field, or zeroes the whole structure, no longer matches.
    T marked = Marked<T>();
    return std::memcmp(&value, &marked, sizeof(T)) == 0;
}

// Each test gets its own Android side serving only the fuse link, plus a connected client. m_share
// is that side's shared storage as a host path, so tests can seed files directly and check on disk
// what the back end did.
class FuseServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_android = AndroidSide::Start({"fuse"});
        ASSERT_TRUE(m_android);
        // Host and PutFile rely on m_share, which is only known once the side has started. Host
        // simply concatenates, so paths given to it must start with '/'.
        m_share = JoinPath(m_android->Dir(), STANDIN_SHARE);
        m_proxy = std::make_unique<IFuseService>("Quorva-FuseClient");
        // Every test begins connected. AfterTheLinkDropsEveryOperationFails relies on this when it
        // expects a second Connect to be refused.
        ASSERT_EQ(m_proxy->Connect(5), 0);
    }

    // The host path of a path inside the Android side's shared storage.
    std::string Host(const std::string& path) const { return m_share + path; }

    void PutFile(const std::string& path, const std::string& content) {
        // The file is written straight into the backing directory on the host, not through the
        // client.
        ASSERT_TRUE(Sandbox::WriteFile(Host(path), content));
    }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<IFuseService> m_proxy;
    std::string m_share;
};

// The journal is compared whole after every call, so a missing, extra or reordered request fails
// at the step where it happens. Each line carries the method id, then sync and pool, then the
// request fields.
TEST_F(FuseServiceTest, EveryOperationReachesTheBackEndUnderItsId) {
    FuseInterface& p = *m_proxy;
    std::vector<std::string> journal;
    auto expect = [&](const std::string& line) {
        journal.push_back("fuse " + line);
        EXPECT_EQ(m_android->Journal(), journal);
    };

    EXPECT_EQ(p.Mkdir("/d", 0750), 0);
    // mode=488 is 0750 in decimal: 7*64 + 5*8 = 488.
    expect(R"(9 sync pool path="/d" mode=488)");
    EXPECT_EQ(p.Mknod("/d/f", S_IFREG | 0640, 0), 0);
    // S_IFREG | 0640 is 0100000 + 0640 in octal, which is 32768 + 416 = 33184 in decimal.
    expect(R"(8 sync pool path="/d/f" mode=33184 rdev=0)");
    int fh = p.Open("/d/f", O_RDWR, false, 0);
    ASSERT_GE(fh, 0);
    // flags=2 is the value of O_RDWR on Linux; with withmode false the mode is sent as 0.
    expect(R"(16 sync pool path="/d/f" flags=2 withmode=false mode=0)");
    // The back end's handle is echoed as fh=N in every later handle-based request, so the expected
    // lines are built from it.
    std::string fhText = "fh=" + std::to_string(fh);

    char text[] = "hello world";
    FuseBuffer out{text, 11};
    EXPECT_EQ(p.Write(fh, &out, 0), 11);
    expect("18 sync pool " + fhText + R"( size=11 offset=0 buffer="hello world")");
    EXPECT_EQ(p.Fsync(fh, true), 0);
    expect("0 sync pool " + fhText + " isdatasync=true");
    EXPECT_EQ(p.Flush(fh), 0);
    expect("19 sync pool " + fhText);
    EXPECT_EQ(p.Ftruncate(fh, 5), 0);
    // Truncating the 11-byte "hello world" to 5 leaves "hello", which the following Fgetattr
    // confirms through the handle.
    expect("14 sync pool " + fhText + " size=5");
    struct stat st {};
    EXPECT_EQ(p.Fgetattr(fh, st), 0);
    EXPECT_EQ(st.st_size, 5);
    expect("2 sync pool " + fhText);
    char room[64] = {};
    FuseBuffer in{room, sizeof(room)};
    // Reading at offset 1 from the 5-byte "hello" gives 4 bytes, "ello". The request still asks
    // for the whole 64-byte room, as size=64 in the journal shows. The room was zeroed, so
    // EXPECT_STREQ finds the end of the string.
    EXPECT_EQ(p.Read(fh, &in, 1), 4);
    EXPECT_STREQ(room, "ello");
    expect("17 sync pool " + fhText + " size=64 offset=1");
    EXPECT_EQ(p.Close(fh), 0);
    expect("20 sync pool " + fhText);

    EXPECT_EQ(p.Truncate("/d/f", 2), 0);
    expect(R"(13 sync pool path="/d/f" size=2)");
    struct timespec times[2] = {{100, 5}, {200, 6}};
    // The second stamp is the modification time, which Getattr below must return as 200 s and 6
    // ns.
    EXPECT_EQ(p.Utimens("/d/f", times, 2), 0);
    expect(R"(15 sync pool path="/d/f" tvsec1=100 tvnsec1=5 tvsec2=200 tvnsec2=6)");
    EXPECT_EQ(p.Access("/d/f", R_OK), 0);
    // mask=4 is R_OK.
    expect(R"(4 sync pool path="/d/f" mask=4)");
    EXPECT_EQ(p.Getattr("/d/f", st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(st.st_mtim.tv_sec, 200);
    EXPECT_EQ(st.st_mtim.tv_nsec, 6);
    expect(R"(3 sync pool path="/d/f")");
    struct statvfs vfs {};
    EXPECT_EQ(p.Statvfs("/", vfs), 0);
    expect(R"(1 sync pool path="/")");

    uint64_t dir = 0;
    EXPECT_EQ(p.Opendir("/d", dir), 0);
    EXPECT_NE(dir, 0u);
    expect(R"(5 sync pool path="/d")");
    std::string dirText = "fh=" + std::to_string(dir);
    std::vector<struct dirent> entries;
    EXPECT_EQ(p.Readdir(dir, entries), 0);
    // The entries are ".", ".." and "f".
    EXPECT_EQ(entries.size(), 3u);
    expect("6 sync pool " + dirText);
    EXPECT_EQ(p.Closedir(dir), 0);
    expect("7 sync pool " + dirText);

    EXPECT_EQ(p.Rename("/d/f", "/d/g"), 0);
    expect(R"(12 sync pool from="/d/f" to="/d/g")");
    EXPECT_EQ(p.Unlink("/d/g"), 0);
    expect(R"(11 sync pool path="/d/g")");
    EXPECT_EQ(p.Rmdir("/d"), 0);
    expect(R"(10 sync pool path="/d")");
    struct stat gone {};
    // lstat failing on the host shows the back end really removed the directory, not just answered
    // 0.
    EXPECT_NE(lstat(Host("/d").c_str(), &gone), 0);
}

// The back end's stat image has the 64-bit ARM layout (128 bytes, st_mode before st_nlink); on
// this host struct stat is another size and order, and every field must still come out equal.
TEST_F(FuseServiceTest, GetattrEqualsLstatOfTheBackingFile) {
    // At 70000 bytes the file spans several blocks, so st_size and st_blocks are both non-trivial.
    PutFile("/file", std::string(70000, 'z'));
    // The hard link raises st_nlink to 2, which is checked after the loop.
    ASSERT_EQ(link(Host("/file").c_str(), Host("/hard").c_str()), 0);
    ASSERT_EQ(mkdir(Host("/dir").c_str(), 0705), 0);
    ASSERT_EQ(symlink("file", Host("/link").c_str()), 0);
    // The owner and group differ from each other, so a swapped uid and gid shows up.
    ASSERT_EQ(chown(Host("/file").c_str(), 1234, 5678), 0);
    struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
    // The access and modification stamps differ in both seconds and nanoseconds, so a swap of
    // tv_sec with tv_nsec, or of atime with mtime, shows up.
    ASSERT_EQ(utimensat(AT_FDCWD, Host("/file").c_str(), times, 0), 0);

    // "/link" is compared against lstat, so Getattr must describe the link itself, not the file it
    // points to.
    for (const char* path : {"/file", "/dir", "/link"}) {
        SCOPED_TRACE(path);
        struct stat want {};
        ASSERT_EQ(lstat(Host(path).c_str(), &want), 0);
        // The output starts marked, so any field the decoding leaves untouched still differs from
        // lstat.
        struct stat got = Marked<struct stat>();
        ASSERT_EQ(m_proxy->Getattr(path, got), 0);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_size, want.st_size);
        EXPECT_EQ(got.st_nlink, want.st_nlink);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_blocks, want.st_blocks);
        EXPECT_EQ(got.st_blksize, want.st_blksize);
        EXPECT_EQ(got.st_atim.tv_sec, want.st_atim.tv_sec);
        EXPECT_EQ(got.st_atim.tv_nsec, want.st_atim.tv_nsec);
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
        EXPECT_EQ(got.st_ctim.tv_sec, want.st_ctim.tv_sec);
        EXPECT_EQ(got.st_ctim.tv_nsec, want.st_ctim.tv_nsec);
    }
    struct stat want {};
    ASSERT_EQ(lstat(Host("/file").c_str(), &want), 0);
    EXPECT_EQ(want.st_nlink, 2u);
    EXPECT_EQ(want.st_uid, 1234u);

    // Fgetattr decodes the same image through a handle; its nanoseconds must come from the
    // utimensat above.
    int fh = m_proxy->Open("/file", O_RDONLY, false, 0);
    ASSERT_GE(fh, 0);
    struct stat got {};
    ASSERT_EQ(m_proxy->Fgetattr(fh, got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(m_proxy->Close(fh), 0);

    struct statvfs host {};
    // The shared storage's statvfs on the host is the reference for every field the back end
    // reports.
    ASSERT_EQ(statvfs(m_share.c_str(), &host), 0);
    struct statvfs vfs {};
    ASSERT_EQ(m_proxy->Statvfs("/", vfs), 0);
    EXPECT_EQ(vfs.f_bsize, host.f_bsize);
    EXPECT_EQ(vfs.f_frsize, host.f_frsize);
    EXPECT_EQ(vfs.f_blocks, host.f_blocks);
    EXPECT_EQ(vfs.f_files, host.f_files);
    EXPECT_EQ(vfs.f_fsid, host.f_fsid);
    EXPECT_EQ(vfs.f_flag, host.f_flag);
    EXPECT_EQ(vfs.f_namemax, host.f_namemax);
}

// Replies whose buffer does not have the size its kind demands: -1, the record, and nothing
// written. 144 and 120 are this host's own struct stat and a plausible other layout; the
// forged count 2^61 + 3 makes 8 + 280 * count wrap around to the size of three entries.
TEST_F(FuseServiceTest, WrongImageSizesFailAndWriteNothing) {
    PutFile("/file", "x");
    // Each call gives its result, or 1000 when it wrote into the caller's structure.
    using Call = std::function<int(IFuseService&)>;
    // Each wrapper hands the call a marked output and turns any write into it into 1000, which can
    // never equal the expected -1.
    Call statvfs = [](IFuseService& p) {
        struct statvfs out = Marked<struct statvfs>();
        int ret = p.Statvfs("/", out);
        return IsMarked(out) ? ret : 1000;
    };
    Call getattr = [](IFuseService& p) {
        struct stat out = Marked<struct stat>();
        int ret = p.Getattr("/file", out);
        return IsMarked(out) ? ret : 1000;
    };
    Call fgetattr = [](IFuseService& p) {
        // The handle is opened inside the call. Each rule names only one method, so Open and Close
        // are not disturbed.
        int fh = p.Open("/file", O_RDONLY, false, 0);
        struct stat out = Marked<struct stat>();
        int ret = p.Fgetattr(fh, out);
        p.Close(fh);
        return IsMarked(out) ? ret : 1000;
    };
    struct Case {
        std::vector<std::string> rules;
        Call call;
        std::string record;
    } cases[] = {
        {{"fuse buffer 1 111"}, statvfs, "Remote Statvfs return size error: 111"},
        {{"fuse buffer 1 113"}, statvfs, "Remote Statvfs return size error: 113"},
        {{"fuse buffer 3 144"}, getattr, "Remote Getattr return size error: 144"},
        {{"fuse buffer 3 0"}, getattr, "Remote Getattr return size error: 0"},
        {{"fuse buffer 2 127"}, fgetattr, "Remote Fgetattr return size error: 127"},
    };
    // 849 is the real 848 plus one byte. A count of 2 needs 8 + 560 = 568 bytes, not 848. For the
    // wrapping count, 280 is 35*8, so 280 * 2^61 is 35 * 2^64 and drops out in 64 bits; that
    // leaves 8 + 840 = 848, matching the listing, yet the client must still refuse it.
    std::vector<std::pair<std::vector<std::string>, const char*>> listings = {
        {{"fuse buffer 6 7"}, "7 bytes"},
        {{"fuse buffer 6 0"}, "empty"},
        {{"fuse buffer 6 849"}, "three entries and a byte"},
        {{"fuse dircount 2"}, "count below the entries"},
        {{"fuse dircount 2305843009213693955"}, "count that wraps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // Rules are replaced on each round, so cases do not add up.
        m_android->SetRules(c.rules);
        // The captured log is cleared so that BacklogHas can only find this call's record.
        ResetBacklog();
        EXPECT_EQ(c.call(*m_proxy), -1);
        EXPECT_TRUE(BacklogHas(c.record));
    }
    // "/" holds ".", ".." and "file": three entries, 848 bytes.
    uint64_t dir = 0;
    // The directory is opened before any listing rule is set, so Opendir is answered normally and
    // only Readdir sees the forged replies.
    ASSERT_EQ(m_proxy->Opendir("/", dir), 0);
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.second);
        m_android->SetRules(listing.first);
        ResetBacklog();
        // The vector already holds one marked entry; a refused listing must neither append to it
        // nor touch it.
        std::vector<struct dirent> entries(1, Marked<struct dirent>());
        EXPECT_EQ(m_proxy->Readdir(dir, entries), -1);
        EXPECT_TRUE(BacklogHas("Remote Readdir bufferReturn size error"));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(IsMarked(entries[0]));
    }
    // A count of 0 in a bare 8-byte listing is a good, empty answer.
    m_android->SetRules({"fuse buffer 6 8", "fuse dircount 0"});
    std::vector<struct dirent> entries;
    // 8 + 280 * 0 = 8, so the size and the count agree.
    EXPECT_EQ(m_proxy->Readdir(dir, entries), 0);
    EXPECT_TRUE(entries.empty());
}

TEST_F(FuseServiceTest, ReadNeverReportsMoreThanItCopied) {
    PutFile("/file", "0123456789");
    int fh = m_proxy->Open("/file", O_RDONLY, false, 0);
    ASSERT_GE(fh, 0);
    // With room 4, only "0123" lands. A 5-byte reply against room 4 gives FUSE_READ_TOO_LONG and
    // copies nothing. Code 11 claims 11 bytes while the reply carries the file's 10, which gives
    // -1. An empty reply with code 0 is a read of nothing. A negative code passes through
    // unchanged.
    struct Case {
        std::vector<std::string> rules;
        uint64_t room;
        int result;
        std::string buffer;  // the caller's buffer afterwards
        std::string record;
    } cases[] = {
        {{}, 10, 10, "0123456789", ""},
        {{}, 4, 4, "0123------", ""},
        {{"fuse buffer 17 5"},
         4,
         FUSE_READ_TOO_LONG,
         "----------",
         "Remote Read return length illegal. retLen:5 size:4"},
        {{"fuse 17 code 11"},
         10,
         -1,
         "----------",
         "Remote Read return length illegal. retLen:10 code:11"},
        {{"fuse buffer 17 0", "fuse 17 code 0"}, 10, 0, "----------", ""},
        {{"fuse 17 code -5"}, 10, -5, "----------", "Remote Read failed when Invoke. ret: -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        m_android->SetRules(c.rules);
        ResetBacklog();
        // A fresh buffer of '-' each round keeps bytes left by an earlier case from satisfying a
        // later one.
        std::string buffer(10, '-');
        FuseBuffer in{&buffer[0], c.room};
        EXPECT_EQ(m_proxy->Read(static_cast<uint64_t>(fh), &in, 0), c.result);
        EXPECT_EQ(buffer, c.buffer);
        // An empty record means no log line is checked for that case.
        if (!c.record.empty()) {
            EXPECT_TRUE(BacklogHas(c.record));
        }
    }
}

TEST_F(FuseServiceTest, DirectoryOfHundredsOfEntriesIsListedWhole) {
    ASSERT_EQ(mkdir(Host("/many").c_str(), 0755), 0);
    std::set<std::string> names{".", ".."};
    // 300 files plus "." and ".." make 302 entries. At 280 bytes each, the listing is 8 + 280 *
    // 302 = 84568 bytes.
    for (int i = 0; i < 300; ++i) {
        std::string name = "entry-" + std::to_string(i);
        if (i == 299) {
            name = std::string(255, 'n');  // the longest name a directory holds
        }
        names.insert(name);
        PutFile("/many/" + name, "");
    }
    uint64_t dir = 0;
    ASSERT_EQ(m_proxy->Opendir("/many", dir), 0);
    // The caller's own "mine" entry must survive at the front, so the expected total is 302 + 1 =
    // 303.
    std::vector<struct dirent> entries(1);
    std::strcpy(entries[0].d_name, "mine");
    ASSERT_EQ(m_proxy->Readdir(dir, entries), 0);
    ASSERT_EQ(entries.size(), 303u);
    EXPECT_STREQ(entries[0].d_name, "mine");  // appended after what the caller had

    std::set<std::string> listed;
    for (size_t i = 1; i < entries.size(); ++i) {
        const struct dirent& entry = entries[i];
        listed.insert(entry.d_name);
        struct stat st {};
        // Each listed entry is matched to its backing file. Only "." and ".." are directories;
        // every other entry is a regular file.
        ASSERT_EQ(lstat(Host("/many/" + std::string(entry.d_name)).c_str(), &st), 0);
        EXPECT_EQ(entry.d_ino, st.st_ino) << entry.d_name;
        EXPECT_EQ(entry.d_type, S_ISDIR(st.st_mode) ? DT_DIR : DT_REG) << entry.d_name;
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(m_proxy->Closedir(dir), 0);
    // Once closed, the handle is unknown to the back end, which answers -EBADF.
    EXPECT_EQ(m_proxy->Readdir(dir, entries), -EBADF);
}

// A name that fills its whole field and the padding after it, with no zero byte: the host's
// entry keeps 255 bytes of it and its end.
TEST_F(FuseServiceTest, NameWithoutEndIsCutAndTerminated) {
    ASSERT_EQ(mkdir(Host("/one").c_str(), 0755), 0);
    PutFile("/one/a", "");
    // As the expected names show, under this rule each real name is followed by 'x' bytes up to
    // 255 and the field carries no zero byte.
    m_android->SetRules({"fuse longname"});
    uint64_t dir = 0;
    ASSERT_EQ(m_proxy->Opendir("/one", dir), 0);
    std::vector<struct dirent> entries;
    ASSERT_EQ(m_proxy->Readdir(dir, entries), 0);
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> names;
    for (const struct dirent& entry : entries) {
        // strnlen is bounded by the size of d_name, so an entry left without its end would measure
        // the whole field rather than FUSE_NAME_MAX.
        EXPECT_EQ(strnlen(entry.d_name, sizeof(entry.d_name)), FUSE_NAME_MAX);
        names.insert(entry.d_name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"." + std::string(254, 'x'), ".." + std::string(253, 'x'),
                                     "a" + std::string(254, 'x')}));
}

// Codes of the back end pass through unchanged; a call that fails gives -1; a handle is set
// only by a good Opendir.
TEST_F(FuseServiceTest, CodesPassThroughAndFailuresGiveMinusOne) {
    PutFile("/file", "x");
    struct stat st = Marked<struct stat>();
    // The back end's -ENOENT is returned as it is, and the output stays marked.
    EXPECT_EQ(m_proxy->Getattr("/missing", st), -ENOENT);
    EXPECT_TRUE(IsMarked(st));
    EXPECT_EQ(m_proxy->Rmdir("/file"), -ENOTDIR);
    EXPECT_EQ(m_proxy->Open("/missing", O_RDONLY, false, 0), -ENOENT);
    // With withmode true, the 0600 reaches the back end and ends up on the created file.
    int fh = m_proxy->Open("/new", O_CREAT | O_WRONLY, true, 0600);
    ASSERT_GE(fh, 0);
    struct stat created {};
    ASSERT_EQ(lstat(Host("/new").c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 0777, 0600u);
    EXPECT_EQ(m_proxy->Close(fh), 0);

    m_android->SetRules({"fuse 16 code 5"});
    // A positive code from Open comes back unchanged, just as a handle would.
    EXPECT_EQ(m_proxy->Open("/file", O_RDONLY, false, 0), 5);

    // dir starts at 77 so the test can see that a failed Opendir resets it to 0.
    uint64_t dir = 77;
    m_android->SetRules({"fuse 5 code -13"});
    ResetBacklog();
    EXPECT_EQ(m_proxy->Opendir("/", dir), -13);
    EXPECT_EQ(dir, 0u);
    EXPECT_TRUE(BacklogHas("Remote Opendir failed when Invoke. ret: -13"));
    dir = 77;
    m_android->SetRules({"fuse 5 garbage"});
    EXPECT_EQ(m_proxy->Opendir("/", dir), -1);
    EXPECT_EQ(dir, 0u);
    // A failing call status, unlike a code, gives -1 with the "fail to call" record, and the
    // output stays marked.
    m_android->SetRules({"fuse 3 status 3"});
    ResetBacklog();
    EXPECT_EQ(m_proxy->Getattr("/file", st), -1);
    EXPECT_TRUE(BacklogHas("fail to call Remote Getattr"));
    EXPECT_TRUE(IsMarked(st));

    // A wrong count of time stamps is refused before anything is sent.
    m_android->SetRules({});
    // The array holds three stamps, so the count of 3 stays inside it.
    struct timespec times[3] = {};
    size_t before = m_android->Journal().size();
    ResetBacklog();
    EXPECT_EQ(m_proxy->Utimens("/file", times, 1), -1);
    EXPECT_EQ(m_proxy->Utimens("/file", times, 3), -1);
    EXPECT_TRUE(BacklogHas("Remote Utimens err. size != 2"));
    EXPECT_EQ(m_proxy->Access("/file", F_OK), 0);
    // The journal grows by exactly one line, the Access, so neither Utimens reached the back end.
    EXPECT_EQ(m_android->Journal().size(), before + 1);
}

TEST_F(FuseServiceTest, AfterTheLinkDropsEveryOperationFails) {
    // The same client cannot connect a second time.
    EXPECT_EQ(m_proxy->Connect(5), -1);  // one event channel only
    // "*" matches any method, so the Getattr below is journaled and then its link is dropped.
    m_android->SetRules({"fuse * drop"});
    struct stat st {};
    EXPECT_EQ(m_proxy->Getattr("/", st), -1);
    ASSERT_TRUE(WaitUntil([&] { return !m_proxy->IsConnected(); }, 5000));
    m_android->SetRules({});

    FuseInterface& p = *m_proxy;
    struct statvfs vfs {};
    std::vector<struct dirent> entries;
    // dir starts at 9; the Opendir wrapper adds 1000 unless the failure reset it to 0.
    uint64_t dir = 9;
    struct timespec times[2] = {};
    char room[8];
    FuseBuffer buffer{room, sizeof(room)};
    // These are the same 21 operations as in the first test.
    std::vector<std::function<int()>> calls = {
        [&] { return p.Fsync(3, false); },
        [&] { return p.Statvfs("/", vfs); },
        [&] { return p.Fgetattr(3, st); },
        [&] { return p.Getattr("/", st); },
        [&] { return p.Access("/", F_OK); },
        [&] { return p.Opendir("/", dir) + (dir == 0 ? 0 : 1000); },
        [&] { return p.Readdir(1, entries); },
        [&] { return p.Closedir(1); },
        [&] { return p.Truncate("/f", 0); },
        [&] { return p.Ftruncate(3, 0); },
        [&] { return p.Flush(3); },
        [&] { return p.Close(3); },
        [&] { return p.Mknod("/f", S_IFREG | 0600, 0); },
        [&] { return p.Mkdir("/d", 0700); },
        [&] { return p.Rmdir("/d"); },
        [&] { return p.Unlink("/f"); },
        [&] { return p.Rename("/f", "/g"); },
        [&] { return p.Utimens("/f", times, 2); },
        [&] { return p.Open("/f", O_RDONLY, false, 0); },
        [&] { return p.Read(3, &buffer, 0); },
        [&] { return p.Write(3, &buffer, 0); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](), -1) << "operation " << i;
    }
    // The journal holds only the dropped Getattr, so none of the 21 calls reached the back end.
    EXPECT_EQ(m_android->Journal().size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
