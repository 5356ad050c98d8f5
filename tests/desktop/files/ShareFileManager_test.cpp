// File transfers against the stand-in Android side's file service and a journaling double of
// the window side: receives in 5 MiB blocks with their progress and result, receives that
// fail or are cancelled (the user's file at the target stays as it was), sends and their
// announcements, the bound of the files held for offers, Android's pulls of offered files, and the
// end of the manager with a receive in flight. The program runs as <dir>/Vesk beside a key-service
// host (support/HostPeerMain.cpp).
#include "desktop/files/ShareFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

const std::string kPackage = "org.vesk.gallery";
constexpr int kResultWaitMs = 20000;

std::string Md5Of(const std::string& content) {
    std::string path = JoinPath(Sandbox::MakeTempDir(), "digest");
    Sandbox::WriteFile(path, content);
    return FileSystemHelper::GetFileMd5(path);
}

std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The window side: journals every call as "progress <package> <percent>" or "result <package>
// <result> <description>"; onProgress runs on the caller's thread before the call returns.
class WindowDouble : public ShareFileFeedback {
public:
    void SetShareFileProgress(const std::string& packageName, int percent) override {
        Add("progress " + packageName + " " + std::to_string(percent));
        if (onProgress) {
            onProgress(percent);
        }
    }
    void SetShareFileResult(const std::string& packageName, int result,
                            const std::string& description) override {
        Add("result " + packageName + " " + std::to_string(result) + " " + description);
    }

    // Waits until count results came; the calls so far.
    std::vector<std::string> WaitForResults(size_t count, int timeoutMs = kResultWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return m_results >= count; });
        return m_calls;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_results = 0;
        onProgress = nullptr;
    }

    std::function<void(int)> onProgress;

private:
    void Add(const std::string& call) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
            if (call.compare(0, 7, "result ") == 0) {
                ++m_results;
            }
        }
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_calls;
    size_t m_results = 0;
};

std::string Read(const std::string& fileId, uint32_t offset, uint32_t size) {
    return "fileService 5 async pool fileId=\"" + fileId + "\" offset=" + std::to_string(offset) +
           " size=" + std::to_string(size);
}

class ShareFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        m_android = AndroidSide::Start({"fileService"});
        ASSERT_TRUE(m_android);
        m_manager = std::make_unique<ShareFileManager>();
        ASSERT_EQ(m_manager->Init(), 0);
        m_saveDir = Sandbox::MakeTempDir();
    }

    // A file in the Android side's shared storage, where the stand-in reads fileId from.
    void PutGuestFile(const std::string& name, const std::string& content) {
        ASSERT_TRUE(
            Sandbox::WriteFile(JoinPath(JoinPath(m_android->Dir(), STANDIN_SHARE), name), content));
    }

    // Announces a guest file as the desktop service does and starts its receive task.
    std::string Receive(const std::string& fileId, const std::string& savePath, uint32_t size,
                        const std::string& checksum) {
        std::string id = m_manager->AddRecvFile(kPackage, fileId, savePath, size, checksum);
        EXPECT_EQ(
            m_manager->StartRecvFileTask(
                [this](const std::string& t) { m_manager->SaveReceivedFile(t, m_window); }, id),
            0);
        return id;
    }

    // The window double is declared first so that it outlives the manager, whose receive
    // threads call into it until the manager has joined them.
    WindowDouble m_window;
    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<ShareFileManager> m_manager;
    std::string m_saveDir;
};

TEST(ShareFileProgress, SixtyFourBitsFromTheBytesMovedAndAtMostOneHundred) {
    const uint64_t kMiB = 1 << 20;
    struct Case {
        uint64_t done, total;
        int percent;
    } cases[] = {
        {5 * kMiB, 12 * kMiB, 41},
        {10 * kMiB, 12 * kMiB, 83},
        {12 * kMiB, 12 * kMiB, 100},
        {50 * kMiB, 60 * kMiB, 83},  // 50 MiB * 100 does not fit in 32 bits
        {4294967295ULL, 4294967295ULL, 100},
        {12 * kMiB + 5, 12 * kMiB, 100},  // a last block asked for past the end
        {1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShareFileManager::Progress(c.done, c.total), c.percent)
            << c.done << "/" << c.total;
    }
}

// 12 MiB in three blocks (5, 5 and 2 MiB) with progress 41, 83 and 100, saved under a name
// with quotes and spaces over an earlier file of the user's, mode 0644, no temporary file left.
TEST_F(ShareFileManagerTest, ReceiveArrivesInBlocksWithProgressAndResult) {
    const std::string content = RandomBytes(12 << 20);
    PutGuestFile("photo.jpg", content);
    std::string target = JoinPath(m_saveDir, "holiday 'best' $(photo).jpg");
    ASSERT_TRUE(Sandbox::WriteFile(target, "an older file of the user's"));

    std::string id = Receive("photo.jpg", target, content.size(), Md5Of(content));
    std::vector<std::string> calls = m_window.WaitForResults(1);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "progress " + kPackage + " 41", "progress " + kPackage + " 83",
                         "progress " + kPackage + " 100", "result " + kPackage + " 0 传输完成"}));
    EXPECT_TRUE(Sandbox::ReadFile(target) == content);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(DirEntries(m_saveDir), std::vector<std::string>{"holiday 'best' $(photo).jpg"});
    EXPECT_EQ(m_android->Journal(),
              (std::vector<std::string>{Read("photo.jpg", 0, 5242880),
                                        Read("photo.jpg", 5242880, 5242880),
                                        Read("photo.jpg", 10485760, 2097152)}));
    EXPECT_TRUE(m_manager->GetShareFile(id).fileId.empty());
}

// What a failed receive leaves: the user's earlier file at the target as it was, no temporary
// file, no record, and the result for the window.
TEST_F(ShareFileManagerTest, FailedOrCancelledReceiveKeepsTheUsersFile) {
    const std::string content = RandomBytes(12 << 20, 9);
    PutGuestFile("video.mp4", content);
    PutGuestFile("empty", "");
    struct Case {
        const char* name;
        std::string fileId;
        uint32_t size;
        std::string checksum;
        int cancelAt;  // percent after which the user cancels; 0: never
        std::string rule;
        int result;
        std::string description;
        size_t reads;
    } cases[] = {
        {"cancelled after the second block", "video.mp4", 12 << 20, Md5Of(content), 83, "", -1,
         "传输失败，文件校验失败", 2},
        {"digest differs", "video.mp4", 12 << 20, Md5Of("something else"), 0, "", -1,
         "传输失败，文件校验失败", 3},
        {"link cut in a block", "video.mp4", 12 << 20, Md5Of(content), 0, "fileService cut 1000",
         -1, "传输失败，文件校验失败", 1},
        {"empty file, matching digest", "empty", 0, Md5Of(""), 0, "", 0, "传输完成", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        m_window.Reset();
        std::string target = JoinPath(m_saveDir, "video.mp4");
        ASSERT_TRUE(Sandbox::WriteFile(target, "kept"));
        if (!c.rule.empty()) {
            m_android->SetRules({c.rule});
        }
        std::string id;
        if (c.cancelAt != 0) {
            m_window.onProgress = [&](int percent) {
                if (percent == c.cancelAt) {
                    m_manager->CancelShareFile(kPackage, target);
                }
            };
        }
        id = Receive(c.fileId, target, c.size, c.checksum);
        std::vector<std::string> calls = m_window.WaitForResults(1);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(),
                  "result " + kPackage + " " + std::to_string(c.result) + " " + c.description);
        EXPECT_EQ(Sandbox::ReadFile(target), c.result == 0 ? "" : "kept");
        EXPECT_EQ(DirEntries(m_saveDir), std::vector<std::string>{"video.mp4"});
        EXPECT_TRUE(m_manager->GetShareFile(id).fileId.empty());
        EXPECT_EQ(m_android->Journal().size(), c.reads);
        m_manager.reset();
    }
}

// A package without a window has no save path: nothing is written anywhere, and the record
// says so, with no errno that no call set.
TEST_F(ShareFileManagerTest, ReceiveWithoutSavePathFails) {
    ResetBacklog();
    PutGuestFile("a.txt", "abc");
    Receive("a.txt", "", 3, Md5Of("abc"));
    EXPECT_EQ(m_window.WaitForResults(1),
              std::vector<std::string>{"result " + kPackage + " -1 传输失败"});
    EXPECT_TRUE(m_android->Journal().empty());
    EXPECT_TRUE(BacklogHas("fail to open local file: no save path"));
    EXPECT_FALSE(BacklogHas("errno:"));
}

// Two receives at once both end, both threads are joined, and Stop with a receive waiting for
// a block that never comes cancels it, joins its thread and keeps the user's file.
TEST_F(ShareFileManagerTest, ConcurrentReceivesAndStopInFlight) {
    PutGuestFile("one", RandomBytes(6 << 20, 1));
    PutGuestFile("two", RandomBytes(3 << 20, 2));
    std::string one = JoinPath(m_saveDir, "one"), two = JoinPath(m_saveDir, "two");
    Receive("one", one, 6 << 20, Md5Of(RandomBytes(6 << 20, 1)));
    Receive("two", two, 3 << 20, Md5Of(RandomBytes(3 << 20, 2)));
    std::vector<std::string> calls = m_window.WaitForResults(2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "result " + kPackage + " 0 传输完成"), 2);
    EXPECT_EQ(Sandbox::ReadFile(one).size(), 6u << 20);
    EXPECT_EQ(Sandbox::ReadFile(two).size(), 3u << 20);

    m_android->SetRules({"fileService stall"});
    std::string target = JoinPath(m_saveDir, "stalled");
    ASSERT_TRUE(Sandbox::WriteFile(target, "kept"));
    std::string id = Receive("one", target, 6 << 20, "x");
    ASSERT_TRUE(WaitUntil([&] { return m_android->Journal().size() == 4; }, 10000));
    auto start = std::chrono::steady_clock::now();
    m_manager->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(m_manager->IsRunning());
    EXPECT_EQ(m_window.Calls().back(), "result " + kPackage + " -1 传输失败，文件校验失败");
    EXPECT_EQ(Sandbox::ReadFile(target), "kept");
    EXPECT_EQ(DirEntries(m_saveDir), (std::vector<std::string>{"one", "stalled", "two"}));
    EXPECT_EQ(m_manager->StartRecvFileTask([](const std::string&) {}, id), -1);
}

// A drop of three files is one announcement with three ids, names, sizes and digests; one file
// goes alone with its mime type; a name with a quote is only data.
TEST_F(ShareFileManagerTest, SendsAnnounceTheirFiles) {
    std::string dir = Sandbox::MakeTempDir();
    std::vector<ShareFileItem> images;
    std::string announcement = "fileService 2 async pool";
    std::vector<std::string> ids, names, sizes, sums;
    for (const char* name : {"a.png", "it's.jpg", "c $(x).gif"}) {
        std::string path = JoinPath(dir, name);
        std::string content = RandomBytes(1000 + images.size(), images.size());
        ASSERT_TRUE(Sandbox::WriteFile(path, content));
        images.push_back({path, "image/*", static_cast<uint32_t>(content.size())});
        ids.push_back(" imageIds=\"" + ShareFileManager::TransferId(kPackage, path) + "\"");
        names.push_back(std::string(" imageNames=\"") + (name[1] == 't' ? "it's.jpg" : name) +
                        "\"");
        sizes.push_back(" imageSizes=" + std::to_string(content.size()));
        sums.push_back(" checksums=\"" + Md5Of(content) + "\"");
    }
    for (auto* part : {&ids, &names, &sizes}) {
        for (const std::string& s : *part) {
            announcement += s;
        }
    }
    announcement += " packageName=\"" + kPackage + "\"";
    for (const std::string& s : sums) {
        announcement += s;
    }
    ASSERT_EQ(m_manager->SendFile(kPackage, images), 0);
    // The same drop again replaces the records under the same ids.
    ASSERT_EQ(m_manager->SendFile(kPackage, images), 0);
    EXPECT_EQ(m_android->WaitForJournal(2), (std::vector<std::string>{announcement, announcement}));
    ShareFileRecord record =
        m_manager->GetShareFile(ShareFileManager::TransferId(kPackage, images[1].filePath));
    EXPECT_EQ(record.filePath, images[1].filePath);
    EXPECT_TRUE(record.isSend);
    EXPECT_EQ(record.fileSize, images[1].fileSize);

    std::string single = JoinPath(dir, "note 'one'.txt");
    ASSERT_TRUE(Sandbox::WriteFile(single, "hello"));
    ASSERT_EQ(m_manager->SendFile(kPackage, {{single, "text/plain", 5}}), 0);
    EXPECT_EQ(m_android->WaitForJournal(3).back(),
              "fileService 1 async pool fileId=\"" +
                  ShareFileManager::TransferId(kPackage, single) +
                  "\" fileName=\"note 'one'.txt\" fileSize=5 packageName=\"" + kPackage +
                  "\" mimeType=\"text/plain\" checksum=\"" + Md5Of("hello") + "\"");

    // A file without a digest announces nothing and makes no record.
    ResetBacklog();
    std::string missing = JoinPath(dir, "missing.png");
    EXPECT_EQ(m_manager->SendFile(kPackage, {images[0], {missing, "image/png", 1}}), -1);
    EXPECT_TRUE(BacklogHas("get md5sum errno"));
    EXPECT_TRUE(
        m_manager->GetShareFile(ShareFileManager::TransferId(kPackage, missing)).fileId.empty());

    // Cancelling a send tells Android and keeps the record for its result.
    m_manager->CancelShareFile(kPackage, single);
    EXPECT_EQ(m_android->WaitForJournal(4).back(),
              "fileService 4 async pool fileId=\"" +
                  ShareFileManager::TransferId(kPackage, single) + "\"");
    EXPECT_FALSE(
        m_manager->GetShareFile(ShareFileManager::TransferId(kPackage, single)).fileId.empty());
    EXPECT_EQ(m_android->WaitForJournal(5, 300).size(), 4u);
}

// Android pulls an offered file in blocks: the head and the data, progress per block; a block
// that cannot be served is the failure head alone.
TEST_F(ShareFileManagerTest, PullsServeOnlyOfferedFiles) {
    std::string dir = Sandbox::MakeTempDir();
    std::string path = JoinPath(dir, "it's mine.bin");
    const std::string content = RandomBytes(10000);
    ASSERT_TRUE(Sandbox::WriteFile(path, content));
    ASSERT_EQ(m_manager->SendFile(kPackage, {{path, "application/octet-stream", 10000}}), 0);
    std::string id = ShareFileManager::TransferId(kPackage, path);
    std::string received;
    auto pull = [&](const std::string& package, const std::string& fileId, uint32_t offset,
                    uint32_t size) {
        std::string stream;
        int n = m_manager->ServeHostFile(
            package, fileId, offset, size,
            [&](const char* data, unsigned int length) {
                stream.append(data, length);
                return static_cast<int>(length);
            },
            m_window);
        return std::make_pair(n, stream);
    };
    const std::string head("\x55\x00\x00\x55", 4), failure(4, '\0');
    for (uint32_t offset = 0; offset < content.size(); offset += 4096) {
        auto block = pull(kPackage, id, offset, 4096);
        ASSERT_EQ(block.second.substr(0, 4), head);
        EXPECT_EQ(block.first, static_cast<int>(block.second.size() - 4));
        received += block.second.substr(4);
    }
    EXPECT_TRUE(received == content);
    EXPECT_EQ(m_window.Calls(), (std::vector<std::string>{"progress " + kPackage + " 40",
                                                          "progress " + kPackage + " 81",
                                                          "progress " + kPackage + " 100"}));

    // The transfer is found by its id alone: a pull that names another package is served, and
    // its progress goes to the package it names.
    m_window.Reset();
    auto other = pull("org.vesk.other", id, 9000, 4096);
    EXPECT_EQ(other.first, 1000);
    EXPECT_TRUE(other.second == head + content.substr(9000));
    EXPECT_EQ(m_window.Calls(), std::vector<std::string>{"progress org.vesk.other 100"});

    std::string recvId = m_manager->AddRecvFile(kPackage, "g1", path, 10000, "");
    struct Case {
        const char* name;
        std::string package, fileId;
        uint32_t offset, size;
    } refused[] = {
        {"a receive record", kPackage, recvId, 0, 16},
        {"no record", kPackage, "12345", 0, 16},
        {"past the end", kPackage, id, 10000, 16},
        {"too large", kPackage, id, 0, 300000000},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pull(c.package, c.fileId, c.offset, c.size), std::make_pair(-1, failure));
    }
}

// Whether a host file was offered is decided on resolved paths; reads take regular files only
// (a FIFO nobody writes is refused at once, not waited on) and follow no final link.
TEST_F(ShareFileManagerTest, OfferedFilesAreKnownByTheirResolvedPath) {
    std::string dir = Sandbox::MakeTempDir();
    std::string offered = JoinPath(dir, "offered.txt");
    std::string other = JoinPath(dir, "other.txt");
    std::string link = JoinPath(dir, "link");
    ASSERT_TRUE(Sandbox::WriteFile(offered, "0123456789"));
    ASSERT_TRUE(Sandbox::WriteFile(other, "secret"));
    ASSERT_EQ(symlink(offered.c_str(), link.c_str()), 0);
    std::string fifo = JoinPath(dir, "fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(m_manager->SendFile(kPackage, {{offered, "text/plain", 10}}), 0);

    struct Case {
        std::string path;
        bool offered;
    } cases[] = {
        {offered, true},
        {link, true},
        {JoinPath(dir, "./sub/../offered.txt"), false},  // no "sub": does not resolve
        {dir + "/./offered.txt", true},
        {other, false},
        {dir, false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_manager->IsOffered(ShareFileManager::ResolvePath(c.path)), c.offered) << c.path;
    }

    std::vector<uint8_t> buffer;
    struct Read {
        std::string path;
        uint64_t offset;
        int result;
    } reads[] = {
        {offered, 4, 6},
        {offered, 10, 0},  // at the end
        {offered, 99, 0},  // past the end
        {link, 0, -1},     // a final link is not followed
        {dir, 0, -1},      // not a regular file
        {fifo, 0, -1},     // nor is a FIFO
        {JoinPath(dir, "missing"), 0, -1},
    };
    for (const Read& r : reads) {
        EXPECT_EQ(ShareFileManager::ReadRegularFile(r.path, r.offset, 16, buffer), r.result)
            << r.path << " @" << r.offset;
    }
    ASSERT_EQ(ShareFileManager::ReadRegularFile(offered, 4, 16, buffer), 6);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "456789");

    // The file is held from the offer on: by the path as offered, or by one that resolves where
    // it did then, the offered file is read, also once another file stands at that path (its
    // directory moved away, which leaves the file itself as it was).
    EXPECT_EQ(m_manager->FindOffered(other), nullptr);
    EXPECT_EQ(m_manager->FindOffered(dir), nullptr);
    ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(Sandbox::WriteFile(offered, "secret"));
    for (const std::string& path : {offered, dir + "/./offered.txt"}) {
        std::shared_ptr<const HeldFile> held = m_manager->FindOffered(path);
        ASSERT_NE(held, nullptr) << path;
        ASSERT_EQ(held->Read(0, 16, buffer), 10) << path;
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "0123456789") << path;
    }
}

// Android reads an offered file as it was offered: within its size then, and not at all once
// the file has changed (a record says so, and the pull gets the failure head).
TEST_F(ShareFileManagerTest, AFileChangedAfterItsOfferIsNotRead) {
    const std::string content = RandomBytes(1000, 5);
    auto rewrite = [](const std::string& path, const std::string& bytes) {
        int fd = open(path.c_str(), O_WRONLY);
        bool written = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) ==
                                      static_cast<ssize_t>(bytes.size());
        if (fd >= 0) {
            close(fd);
        }
        return written;
    };
    // Its times set an hour back at the offer: a change made in the same clock tick as the
    // offer's look still shows.
    const struct timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> change;
        bool read;
    } cases[] = {
        {"left as it was", [](const std::string&) { return true; }, true},
        {"grown",
         [](const std::string& p) {
             std::FILE* file = std::fopen(p.c_str(), "ab");
             bool written = file != nullptr && std::fputs("appended", file) >= 0;
             return file != nullptr && std::fclose(file) == 0 && written;
         },
         false},
        {"rewritten in place",
         [&](const std::string& p) { return rewrite(p, std::string(1000, 'x')); }, false},
        {"rewritten, its times put back",
         [&](const std::string& p) {
             return rewrite(p, std::string(1000, 'x')) &&
                    utimensat(AT_FDCWD, p.c_str(), anHourAgo, 0) == 0;
         },
         false},
        {"shortened", [](const std::string& p) { return truncate(p.c_str(), 500) == 0; }, false},
        {"another file renamed over it",
         [](const std::string& p) {
             return Sandbox::WriteFile(p + ".new", std::string(1000, 'x')) &&
                    rename((p + ".new").c_str(), p.c_str()) == 0;
         },
         false},
    };
    const std::string head("\x55\x00\x00\x55", 4), failure(4, '\0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = JoinPath(Sandbox::MakeTempDir(), "offered.bin");
        ASSERT_TRUE(Sandbox::WriteFile(path, content));
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), anHourAgo, 0), 0);
        ASSERT_EQ(m_manager->SendFile(kPackage, {{path, "application/octet-stream", 1000}}), 0);
        std::shared_ptr<const HeldFile> held = m_manager->FindOffered(path);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(c.change(path));
        ResetBacklog();

        std::vector<uint8_t> buffer;
        EXPECT_EQ(held->Read(1000, 1000, buffer), c.read ? 0 : -1);
        int whole = held->Read(0, 2000, buffer);
        std::string stream;
        int served = m_manager->ServeHostFile(
            kPackage, ShareFileManager::TransferId(kPackage, path), 0, 2000,
            [&](const char* data, unsigned int length) {
                stream.append(data, length);
                return static_cast<int>(length);
            },
            m_window);
        if (c.read) {
            EXPECT_EQ(whole, 1000);
            EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + 1000) == content);
            EXPECT_EQ(served, 1000);
            EXPECT_TRUE(stream == head + content);
            EXPECT_FALSE(BacklogHas("changed since it was offered"));
        } else {
            EXPECT_EQ(whole, -1);
            EXPECT_EQ(served, -1);
            EXPECT_EQ(stream, failure);
            EXPECT_TRUE(
                BacklogHas("file changed since it was offered, not read: " + held->ResolvedPath()));
        }
    }
}

// The files held for offers are bounded: ten drops of nine are held, one more is refused with
// the count; a drop that fails (a file without a digest) gives back its room, and a package's
// window closing lets its files go at once.
TEST_F(ShareFileManagerTest, FilesHeldForOffersAreBounded) {
    const std::string dir = ShareFileManager::ResolvePath(Sandbox::MakeTempDir());
    ASSERT_FALSE(dir.empty());
    auto held = [&] {
        std::vector<std::string> files = OpenFiles(getpid());
        return std::count_if(files.begin(), files.end(), [&](const std::string& file) {
            return file.rfind(dir + "/", 0) == 0;
        });
    };
    auto drop = [&](int d) {
        std::vector<ShareFileItem> items;
        for (int f = 0; f < 9; ++f) {
            std::string path = JoinPath(dir, std::to_string(d) + "-" + std::to_string(f) + ".png");
            EXPECT_TRUE(Sandbox::WriteFile(path, "drop " + std::to_string(d)));
            items.push_back({path, "image/png", 6});
        }
        return items;
    };
    auto package = [](int d) { return kPackage + std::to_string(d); };
    for (int d = 0; d < 10; ++d) {
        ASSERT_EQ(m_manager->SendFile(package(d), drop(d)), 0) << d;
    }
    EXPECT_EQ(held(), 90);
    ResetBacklog();
    EXPECT_EQ(m_manager->SendFile(package(10), drop(10)), -1);
    EXPECT_TRUE(BacklogHas("offer refused, files held for offers: 90 of 90"));
    EXPECT_EQ(held(), 90);

    m_manager->CloseApplication(package(3));
    EXPECT_EQ(held(), 81);
    std::vector<ShareFileItem> broken = drop(11);
    broken[8].filePath = JoinPath(dir, "missing.png");
    EXPECT_EQ(m_manager->SendFile(package(11), broken), -1);
    EXPECT_EQ(held(), 81);
    EXPECT_EQ(m_manager->SendFile(package(12), drop(12)), 0);
    EXPECT_EQ(held(), 90);
}

TEST_F(ShareFileManagerTest, SupportQuestionsContextAndClose) {
    ResetBacklog();
    EXPECT_EQ(m_manager->CheckSupportShare(kPackage, "image/png", 0), -1);
    EXPECT_TRUE(BacklogHas("file num errno, num=0"));
    m_android->SetRules({"fileService 0 code 3"});
    EXPECT_EQ(m_manager->CheckSupportShare(kPackage, "image/png", 2), 3);
    m_manager->ShareContext(kPackage, "some text");
    m_manager->CloseApplication(kPackage);
    std::vector<std::string> journal = m_android->WaitForJournal(3);
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal,
              (std::vector<std::string>{
                  "fileService 0 sync pool packageName=\"" + kPackage +
                      "\" mimeType=\"image/png\" isMultiple=true",
                  "fileService 3 async pool context=\"some text\" packageName=\"" + kPackage + "\"",
                  "fileService 6 async pool packageName=\"" + kPackage + "\""}));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
