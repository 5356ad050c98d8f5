// The file service client against the stand-in Android side: file data pulled in blocks over
// the read stream, heads that come split, wrong or not at all, blocks cut short, the size
// limit, and what the other operations put on the link. The program runs as <dir>/Vesk beside
// a key-service host (support/HostPeerMain.cpp).
#include "android/IFileService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RandomBytes.h"

namespace Vesk {
namespace test {
namespace {

std::string Read(uint32_t offset, uint32_t size, const char* fileId = "big.bin") {
    return "fileService 5 async pool fileId=\"" + std::string(fileId) +
           "\" offset=" + std::to_string(offset) + " size=" + std::to_string(size);
}

const char kIsSupportShare[] =
    R"(fileService 0 sync pool packageName="org.vesk.notes" mimeType="text/plain" )"
    R"(isMultiple=false)";

class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

    // A fresh Android side and a proxy with its event channel and read stream.
    void Start() {
        m_proxy.reset();
        m_android = AndroidSide::Start({"fileService"});
        ASSERT_TRUE(m_android);
        m_proxy = std::make_unique<IFileService>("Quorva-ShareFileManager");
        ASSERT_EQ(m_proxy->ConnectServer(IFileService::CONNECT_EVENT, 5), 0);
        ASSERT_EQ(m_proxy->ConnectServer(IFileService::CONNECT_READ_STREAM, 5), 0);
    }

    // Puts a file into the Android side's shared storage.
    void PutFile(const std::string& name, const std::string& content) {
        ASSERT_TRUE(
            Sandbox::WriteFile(JoinPath(JoinPath(m_android->Dir(), STANDIN_SHARE), name), content));
    }

    // The journal once count lines are in, and after a short while for any line beyond them.
    // Calls run on the Android side's pool: their lines come in sorted.
    std::vector<std::string> JournalOf(size_t count) {
        m_android->WaitForJournal(count);
        std::vector<std::string> lines = m_android->WaitForJournal(count + 1, 200);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<IFileService> m_proxy;
};

// As the desktop service receives a file: blocks of 5 MiB in order from offset 0 into the one
// vector, the last one shorter.
TEST_F(FileServiceTest, FileOfSeveralMebibytesArrivesByteForByteInBlocks) {
    const std::string content = RandomBytes(2 * FILE_BLOCK_PREFERRED_SIZE + 12345);
    PutFile("big.bin", content);
    std::string received;
    std::vector<uint8_t> data;
    std::vector<std::string> requests;
    for (uint32_t offset = 0; offset < content.size(); offset += FILE_BLOCK_PREFERRED_SIZE) {
        uint32_t size = std::min<uint32_t>(FILE_BLOCK_PREFERRED_SIZE, content.size() - offset);
        ASSERT_EQ(m_proxy->ReadDataFromGuest("big.bin", offset, size, data),
                  static_cast<int>(size));
        ASSERT_EQ(data.size(), size);
        received.append(data.begin(), data.end());
        requests.push_back(Read(offset, size));
    }
    EXPECT_TRUE(received == content);
    EXPECT_EQ(m_android->Journal(), requests);
}

// A head that comes in two pieces is legal on a stream socket; a block of size 0 still has one.
TEST_F(FileServiceTest, SplitHeadAndEmptyBlockAreRead) {
    PutFile("big.bin", "0123456789");
    m_android->SetRules({"fileService head split"});
    std::vector<uint8_t> data;
    ASSERT_EQ(m_proxy->ReadDataFromGuest("big.bin", 3, 4, data), 4);
    EXPECT_EQ(std::string(data.begin(), data.end()), "3456");

    m_android->SetRules({});
    data.assign(9, 'k');
    EXPECT_EQ(m_proxy->ReadDataFromGuest("big.bin", 0, 0, data), 0);
    EXPECT_TRUE(data.empty());
    // The stream is still in step.
    ASSERT_EQ(m_proxy->ReadDataFromGuest("big.bin", 8, 2, data), 2);
    EXPECT_EQ(std::string(data.begin(), data.end()), "89");
    EXPECT_EQ(m_android->Journal(), (std::vector<std::string>{Read(3, 4), Read(0, 0), Read(8, 2)}));
}

// A block that never comes, a wrong head or a short block: the rest of that block may still
// come, so the stream is retired and that transfer fails. The next transfer opens a new stream
// and arrives whole, unless the cut took the event channel as well: then nothing is asked for.
TEST_F(FileServiceTest, AFailedBlockCostsOnlyItsTransfer) {
    using Clock = std::chrono::steady_clock;
    // The stalled read ends at the proxy's bound; a margin for a loaded machine.
    constexpr auto kStallEnds = std::chrono::seconds(IFileService::kBlockStallSeconds + 5);
    struct Case {
        const char* rule;
        std::string record;
        size_t dataSize;  // what the caller's vector holds afterwards
        bool linkStays;   // the event channel survives, and the next transfer succeeds
    } cases[] = {
        {"fileService stall", "read file head failed", 3, true},
        {"fileService head bad", std::string("read file head failed, head:U \0 \0 T", 35), 3, true},
        {"fileService cut 1000", "Call Read file failed, recvlen:0", 4096, false},
    };
    constexpr uint32_t kBlock = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_NO_FATAL_FAILURE(Start());
        const std::string content = RandomBytes(3 * kBlock + 100);
        PutFile("big.bin", content);
        m_android->SetRules({c.rule});
        ResetBacklog();
        std::vector<uint8_t> data(3, 'k');
        Clock::time_point asked = Clock::now();
        EXPECT_EQ(m_proxy->ReadDataFromGuest("big.bin", 0, kBlock, data), -1);
        EXPECT_LT(Clock::now() - asked, kStallEnds);
        EXPECT_TRUE(BacklogHas(c.record));
        EXPECT_EQ(data.size(), c.dataSize);

        m_android->SetRules({});
        ResetBacklog();
        std::vector<std::string> journal{Read(0, kBlock)};
        if (!c.linkStays) {
            // Refused before the stream is reopened once the proxy has seen its event channel
            // go, by the request's send before that.
            EXPECT_EQ(m_proxy->ReadDataFromGuest("big.bin", 0, 16, data), -1);
            EXPECT_TRUE(BacklogHas("read stream out of step, closed") ||
                        BacklogHas("Call read data from guest failed. ret=-1"));
            EXPECT_EQ(m_proxy->IsSupportShare("org.vesk.notes", "text/plain", false), -1);
            EXPECT_EQ(JournalOf(journal.size()), journal);
            continue;
        }
        // The next transfer, block by block as the desktop service reads a file.
        std::string received;
        for (uint32_t offset = 0; offset < content.size(); offset += kBlock) {
            uint32_t size = std::min<uint32_t>(kBlock, content.size() - offset);
            ASSERT_EQ(m_proxy->ReadDataFromGuest("big.bin", offset, size, data),
                      static_cast<int>(size));
            received.append(data.begin(), data.end());
            journal.push_back(Read(offset, size));
        }
        EXPECT_TRUE(received == content);
        EXPECT_TRUE(BacklogHas("read stream reopened"));
        EXPECT_EQ(m_proxy->IsSupportShare("org.vesk.notes", "text/plain", false), 0);
        journal.push_back(kIsSupportShare);
        std::sort(journal.begin(), journal.end());
        EXPECT_EQ(JournalOf(journal.size()), journal);
    }
}

TEST_F(FileServiceTest, ReadsThatCannotBeServedSendNothing) {
    std::vector<uint8_t> data(3, 'k');
    ResetBacklog();
    EXPECT_EQ(m_proxy->ReadDataFromGuest("big.bin", 0, FILE_BLOCK_MAX_SIZE + 1, data), -1);
    EXPECT_TRUE(BacklogHas("Size too large, size:104857601"));

    IFileService noStream("Quorva-ShareFileManager");
    ASSERT_EQ(noStream.ConnectServer(IFileService::CONNECT_EVENT, 5), 0);
    EXPECT_EQ(noStream.ReadDataFromGuest("big.bin", 0, 16, data), -1);
    EXPECT_TRUE(BacklogHas("read stream not connected"));
    EXPECT_EQ(data, std::vector<uint8_t>(3, 'k'));
    EXPECT_EQ(m_proxy->IsSupportShare("org.vesk.notes", "text/plain", false), 0);
    EXPECT_EQ(JournalOf(1), std::vector<std::string>{kIsSupportShare});

    // The limit itself is a legal block (the stand-in pads a missing file with zero bytes).
    // The buffer is sized before the request, as the desktop service sizes its buffer once:
    // growing 100 MiB after the head can take the stand-in's whole send stall bound on a busy
    // machine. Its bytes are not zero, so the zeros below are the block's.
    std::vector<uint8_t> limit(FILE_BLOCK_MAX_SIZE, 'k');
    EXPECT_EQ(m_proxy->ReadDataFromGuest("none", 0, FILE_BLOCK_MAX_SIZE, limit),
              static_cast<int>(FILE_BLOCK_MAX_SIZE));
    EXPECT_EQ(limit.size(), FILE_BLOCK_MAX_SIZE);
    EXPECT_TRUE(std::all_of(limit.begin(), limit.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FileServiceTest, EachOperationSendsItsRequest) {
    FileInterface& p = *m_proxy;
    m_android->SetRules({"fileService 0 code 7"});
    EXPECT_EQ(p.IsSupportShare("org.vesk.gallery", "image/png", true), 7);
    ShareFileToGuestInfo info{
        "4711", "", "a b.txt", 12, "0123456789abcdef0123456789abcdef", "org.vesk.notes"};
    p.StartShareFileToGuest(info, "text/plain");
    p.StartShareMultiImagesToGuest({"1", "2"}, {"a.png", "b.jpg"}, {10, 300}, "org.vesk.gallery",
                                   {"c1", "c2"});
    p.ShareContextToGuest("some text", "org.vesk.notes");
    p.CancelShareFile("4711");
    p.CloseApplication("org.vesk.notes");
    EXPECT_EQ(
        JournalOf(6),
        (std::vector<std::string>{
            R"(fileService 0 sync pool packageName="org.vesk.gallery" mimeType="image/png" )"
            R"(isMultiple=true)",
            R"(fileService 1 async pool fileId="4711" fileName="a b.txt" fileSize=12 )"
            R"(packageName="org.vesk.notes" mimeType="text/plain" )"
            R"(checksum="0123456789abcdef0123456789abcdef")",
            R"(fileService 2 async pool imageIds="1" imageIds="2" imageNames="a.png" )"
            R"(imageNames="b.jpg" imageSizes=10 imageSizes=300 packageName="org.vesk.gallery" )"
            R"(checksums="c1" checksums="c2")",
            R"(fileService 3 async pool context="some text" packageName="org.vesk.notes")",
            R"(fileService 4 async pool fileId="4711")",
            R"(fileService 6 async pool packageName="org.vesk.notes")",
        }));
    m_android->SetRules({});

    ResetBacklog();
    EXPECT_EQ(m_proxy->ConnectServer(3, -1), -1);
    EXPECT_TRUE(BacklogHas("ConnectServer type error, type: 3"));
    // A second event channel is refused and the first one stays.
    EXPECT_EQ(m_proxy->ConnectServer(IFileService::CONNECT_EVENT, 5), -1);
    EXPECT_EQ(p.IsSupportShare("org.vesk.notes", "text/plain", false), 0);
}

TEST_F(FileServiceTest, FailedCallGivesMinusOne) {
    m_android->SetRules({"fileService 0 garbage"});
    ResetBacklog();
    EXPECT_EQ(m_proxy->IsSupportShare("org.vesk.notes", "text/plain", false), -1);
    EXPECT_TRUE(BacklogHas("fail to call is support share method"));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
