// The desktop service's client proxy against the test server (QuorvaTestServer, with the key
// service standing in in this process): what every operation puts on the wire and how it reads
// the reply, the lists' limit, the stream blocks of RecvFileFromHost, the one-user check's
// questions, and the failure values when the service refuses, garbles or goes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/protocol/IQuorvaService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/desktop/support/BlockRead.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace test {
namespace {

// How many journal lines hold text.
size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    // Each line counts at most once, however often the text appears in it, so a line that repeats
    // the text still adds one.
    size_t n = 0;
    for (const std::string& line : lines) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Counts every match, overlapping ones included, because the next search starts one character past
// the last match: "aa" in "aaaa" gives 3.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Each test gets a new test service and a proxy named "window3" that is already connected with the
// one-argument Connect.
class IQuorvaServiceTest : public QuorvaSuite {
protected:
    void SetUp() override {
        // If the suite's own setup failed, stop here so no service is started on a broken base.
        ASSERT_NO_FATAL_FAILURE(QuorvaSuite::SetUp());
        m_side = QuorvaSide::Start();
        ASSERT_TRUE(m_side);
        m_proxy = std::make_unique<IQuorvaService>("window3");
        ASSERT_EQ(m_proxy->Connect(5), 0);
    }
    void TearDown() override {
        // The proxy is released before the service side, so it drops its connection while the
        // service still exists.
        m_proxy.reset();
        m_side.reset();
    }

    // The journal line that the next call adds.
    std::string NextLine(const std::function<void()>& call) {
        // Only journal lines past this index are new, so the line at this index is the first one
        // the call caused.
        size_t before = m_side->Journal().size();
        call();
        std::vector<std::string> lines = m_side->WaitForJournal(before + 1);
        // If no new line came before the wait ended, the marker makes the caller's comparison fail
        // with a readable value instead of indexing past the end.
        return lines.size() > before ? lines[before] : "<no call>";
    }

    std::unique_ptr<QuorvaSide> m_side;
    std::unique_ptr<IQuorvaService> m_proxy;
};

// Each row pairs one call with the exact journal line the service records for it, then the
// out-parameters are checked against the test service's canned replies.
TEST_F(IQuorvaServiceTest, EveryMethodOnTheWireAndItsReply) {
    IQuorvaService& proxy = *m_proxy;
    // The read stream is opened first so the RecvFileFromHost row can receive its block; without
    // it the block's head never arrives (see StreamBlocks).
    ASSERT_EQ(proxy.Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    // Without this early check, the first gated call in the table would add the user-id question
    // to the journal first, and NextLine would return that line instead of the call's own.
    ASSERT_TRUE(proxy.CheckUid());  // asks the service's user id once, ahead of the table

    // InstallApplication refuses a path that does not resolve, so the package must really exist on
    // disk.
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/notes.apk", "apk"));
    ApplicationInfo app;
    app.packageName = "p";
    app.componentName = "c";
    app.title = "t";
    app.iconPath = "/i.png";
    app.version = "1";
    // The copy's iconPath is sent as the icon field with iconPath left empty, as the
    // UpdateApplicationInfo rows show.
    ApplicationInfo catalogued = app;
    catalogued.iconPath = "\x89PNG";
    catalogued.isSysApp = true;

    // The vector starts with one element so the test can show that the reply is appended after it
    // instead of replacing it.
    std::vector<ApplicationInfo> infos(1);
    // Content and checksum start with values that must be replaced by the ReadFile reply.
    std::vector<uint8_t> content{9};
    std::string checksum = "old";
    // Eight bytes of 0xee with a request for five: the last three must keep 0xee, which shows the
    // proxy writes only readsize bytes.
    std::vector<uint8_t> block(8, 0xee);
    WindowProperty property;
    // Set before the call and checked afterwards: the GetWindowInfo reply does not carry isSysApp,
    // so this value must survive.
    property.isSysApp = true;

    // The shared package/window record: each call fills only the field it takes, and every other
    // field stays empty or zero.
    const char* kPackage = "packageName=\"p\" componentName=\"\" winID=\"\" status=0";
    const char* kWindow = "packageName=\"\" componentName=\"\" winID=\"w1\" status=0";
    const char* kEmpty = "packageName=\"\" componentName=\"\" winID=\"\" status=0";
    struct Row {
        const char* method;
        std::function<void()> call;
        std::string line;  // after "quorva <method> "
    } rows[] = {
        {"LaunchApplication", [&] { proxy.LaunchApplication(app); },
         "sync nopool packageName=\"p\" componentName=\"c\" title=\"t\" iconPath=\"/i.png\" "
         "icon=\"\" action=0 version=\"1\" isSysApp=false appStatus=0 status=0"},
        {"CloseApplication", [&] { proxy.CloseApplication("p"); },
         std::string("async nopool ") + kPackage},
        {"InstallApplication",
         [&] { EXPECT_EQ(proxy.InstallApplication(dir + "//./notes.apk", true), 0); },
         "sync pool packagePath=\"" + dir + "/notes.apk\" replace=true status=0"},
        {"UninstallApplication", [&] { EXPECT_EQ(proxy.UninstallApplication("p", true), 0); },
         "sync pool packageName=\"p\" retainData=true status=0"},
        {"GetAppListInfo", [&] { EXPECT_EQ(proxy.GetAppListInfo(infos), 0); },
         std::string("sync pool ") + kEmpty},
        {"UpdateApplicationInfo", [&] { proxy.UpdateApplicationInfo(2, catalogued); },
         "async nopool packageName=\"p\" componentName=\"c\" title=\"t\" iconPath=\"\" "
         "icon=\"\\x89PNG\" action=2 version=\"1\" isSysApp=true appStatus=0 status=0"},
        {"UpdateApplicationInfosAll", [&] { proxy.UpdateApplicationInfosAll({catalogued}); },
         "async nopool appInfo={packageName=\"p\" componentName=\"c\" title=\"t\" iconPath=\"\" "
         "icon=\"\\x89PNG\" action=0 version=\"1\" isSysApp=true appStatus=0 status=0} status=0"},
        {"UpdateAllApplicationsStatus",
         [&] {
             // Each name becomes its own packInfo record that holds only the package name.
             proxy.UpdateAllApplicationsStatus({"a", "b"});
         },
         "async nopool packInfo={packageName=\"a\" componentName=\"\" winID=\"\" status=0} "
         "packInfo={packageName=\"b\" componentName=\"\" winID=\"\" status=0} status=0"},
        {"UpdateApplicationStatus", [&] { proxy.UpdateApplicationStatus(5, "p"); },
         "async nopool packageName=\"p\" componentName=\"\" title=\"\" iconPath=\"\" icon=\"\" "
         "action=0 version=\"\" isSysApp=false appStatus=5 status=0"},
        {"NotifyBootComplete", [&] { proxy.NotifyBootComplete(true); },
         "async nopool softRender=true"},
        {"GetClipBoard", [&] { EXPECT_EQ(proxy.GetClipBoard(), "desktop clip"); },
         std::string("sync nopool ") + kEmpty},
        {"SetClipBoard", [&] { proxy.SetClipBoard("hi"); }, "async nopool data=\"hi\""},
        {"ActiveWindow", [&] { proxy.ActiveWindow("p"); }, std::string("async nopool ") + kPackage},
        {"ReadFile", [&] { EXPECT_EQ(proxy.ReadFile("/f", 1ull << 33, 7, content, checksum), 3); },
         "sync nopool path=\"/f\" offset=8589934592 size=7 content=\"\" checksum=\"\" status=0"},
        {"StartShareFileToHost",
         [&] { proxy.StartShareFileToHost("p", "n", "id", 0xfffffffeu, "md5"); },
         "async nopool pkgname=\"p\" filename=\"n\" fileid=\"id\" filesize=4294967294 "
         "checksum=\"md5\""},
        {"RecvFileFromHost",
         [&] { EXPECT_EQ(proxy.RecvFileFromHost("p", "id", 250, block, 5), 5); },
         "async nopool pkgname=\"p\" fileid=\"id\" offset=250 readsize=5"},
        {"SetShareFileResult", [&] { proxy.SetShareFileResult("p", "id", -3, "gone"); },
         "async nopool pkgname=\"p\" fileid=\"id\" result=-3 description=\"gone\""},
        {"NotifyPackageKilled", [&] { proxy.NotifyPackageKilled("p"); },
         std::string("async nopool ") + kPackage},
        {"OpenAndroidFile", [&] { proxy.OpenAndroidFile("/storage/x"); },
         "async nopool filePath=\"/storage/x\" packageName=\"\" mimeType=\"\" flag=0"},
        {"BackWindow", [&] { proxy.BackWindow("w1"); }, std::string("async nopool ") + kWindow},
        {"RegisterWindow", [&] { EXPECT_EQ(proxy.RegisterWindow("w1", "window3"), 0); },
         "sync nopool winID=\"w1\" socketpath=\"window3\" status=0"},
        {"GetWindowInfo", [&] { EXPECT_EQ(proxy.GetWindowInfo("w1", property), 0); },
         "sync nopool winID=\"w1\" socketpath=\"\" status=0"},
        {"NotifyWindowClosed", [&] { proxy.NotifyWindowClosed("w1"); },
         std::string("async nopool ") + kWindow},
        {"ChangeWindowState", [&] { proxy.ChangeWindowState("w1", 3); },
         "async nopool winID=\"w1\" winState=3"},
        {"CheckSupportShareFile",
         [&] { EXPECT_EQ(proxy.CheckSupportShareFile("w1", "image/png", 2), 1); },
         "sync nopool winID=\"w1\" mimetype=\"image/png\" filenum=2 ret=0"},
        {"ShareFilesToGuest",
         [&] {
             // 3000000000 is above the signed 32-bit maximum; the wire line shows the unsigned
             // size unchanged.
             EXPECT_EQ(proxy.ShareFilesToGuest("w1", {{"/a", "text/plain", 3000000000u}}), 0);
         },
         "async nopool winID=\"w1\" fileinfos={filepath=\"/a\" mimetype=\"text/plain\" "
         "filesize=3000000000}"},
        {"ShareContextToGuest", [&] { EXPECT_EQ(proxy.ShareContextToGuest("w1", "text"), 0); },
         "async nopool winID=\"w1\" context=\"text\""},
        {"CancelShareFile", [&] { proxy.CancelShareFile("w1", "/a"); },
         "async nopool winID=\"w1\" filepath=\"/a\""},
        {"StopService", [&] { proxy.StopService(true); }, "async nopool removeContainer=true"},
        {"GetServiceUid", [&] { EXPECT_EQ(proxy.GetServiceUid(), static_cast<int>(getuid())); },
         "sync nopool uid=0"},
        {"GetServiceReady", [&] { EXPECT_TRUE(proxy.GetServiceReady()); },
         std::string("sync nopool ") + kEmpty},
    };
    // The table must list every method once, so adding a method to the protocol without a row here
    // fails this assertion.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), QUORVA_METHOD_COUNT);
    for (const Row& row : rows) {
        // The sync/async and pool/nopool words come from the method, not from the call. The
        // ReadFile row also shows that an offset of 1<<33 (8589934592) goes out as a full 64-bit
        // value.
        EXPECT_EQ(NextLine(row.call), std::string("quorva ") + row.method + " " + row.line);
    }

    // The replies as the operations hand them on.
    ASSERT_EQ(infos.size(), 4u);  // appended after what the vector held
    // The element that was there before the call stays a default-constructed entry.
    EXPECT_EQ(infos[0].packageName, "");
    // The first entry of the reply lands at index 1, after the element that was already there.
    EXPECT_EQ(infos[1].packageName, "com.example.notes");
    EXPECT_EQ(infos[1].componentName, "com.example.notes.Main");
    EXPECT_EQ(infos[1].title, "Notes");
    EXPECT_EQ(infos[1].iconPath, "/icons/com.example.notes.png");
    EXPECT_EQ(infos[1].version, "1.2");
    EXPECT_FALSE(infos[1].isSysApp);
    // With a size of 4 the reply held three entries; only the second one is a system app.
    EXPECT_TRUE(infos[2].isSysApp);
    // The old single byte is gone, and the vector holds exactly the three bytes of the reply.
    EXPECT_EQ(content, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(checksum, "3");
    // The test service fills byte i with (offset + i) & 0xff, so offset 250 gives 250 to 254. The
    // last three bytes keep 0xee.
    EXPECT_EQ(block, (std::vector<uint8_t>{250, 251, 252, 253, 254, 0xee, 0xee, 0xee}));
    EXPECT_EQ(property.packageName, "com.example.notes");
    EXPECT_EQ(property.iconPath, "/icons/com.example.notes.png");
    EXPECT_EQ(property.version, "1.2");
    // Both orientations are copied from the reply: 720x1280 portrait and 1280x720 landscape.
    EXPECT_EQ(property.portraitWidth, 720u);
    EXPECT_EQ(property.portraitHeight, 1280u);
    EXPECT_EQ(property.landscapeWidth, 1280u);
    EXPECT_EQ(property.landscapeHeight, 720u);
    EXPECT_TRUE(property.isSysApp) << "not part of the reply";
}

// The rules make the service answer with these codes, and the proxy returns each one as its own
// result without mapping it.
TEST_F(IQuorvaServiceTest, ServiceResultsPassUnchanged) {
    ASSERT_TRUE(m_side->SetRules({"quorva ReadFile code -2", "quorva InstallApplication code 7",
                                  "quorva RegisterWindow code 4", "quorva GetWindowInfo code -1",
                                  "quorva CheckSupportShareFile code 0", "quorva ready 0"}));
    std::vector<uint8_t> content{1, 2};
    std::string checksum = "kept";
    EXPECT_EQ(m_proxy->ReadFile("/f", 0, 2, content, checksum), -2);
    // With a code from the service, ReadFile clears the content but leaves the checksum as it was.
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(checksum, "kept");

    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/a.apk", "apk"));
    EXPECT_EQ(m_proxy->InstallApplication(dir + "/a.apk", false), 7);
    EXPECT_EQ(m_proxy->RegisterWindow("w", "window0"), 4);
    WindowProperty property;
    EXPECT_EQ(m_proxy->GetWindowInfo("w", property), -1);
    EXPECT_EQ(property.title, "Notes") << "a reply, even with a failing status, is copied";
    // A code of 0 comes back as 0, where the default reply in the first test gives 1.
    EXPECT_EQ(m_proxy->CheckSupportShareFile("w", "text/plain", 1), 0);
    // The "ready 0" rule makes the service report that it is not ready.
    EXPECT_FALSE(m_proxy->GetServiceReady());
}

// A failing status and an unreadable reply are two ways the link can fail. Unlike a service code,
// they give fixed failure values and leave every out-parameter untouched.
TEST_F(IQuorvaServiceTest, LinkFailuresGiveTheFailureValues) {
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/a.apk", "apk"));
    for (const char* rule : {"quorva * status -1", "quorva * garbage"}) {
        SCOPED_TRACE(rule);
        ASSERT_TRUE(m_side->SetRules({rule}));
        // The backlog is cleared each round, so the log checks below see only this rule's
        // messages.
        ResetBacklog();
        std::vector<uint8_t> content{1};
        std::string checksum = "kept";
        WindowProperty property;
        property.title = "kept";
        EXPECT_EQ(m_proxy->ReadFile("/f", 0, 1, content, checksum), -1);
        // This differs from a service code, where ReadFile cleared the content.
        EXPECT_EQ(content, std::vector<uint8_t>{1});
        EXPECT_EQ(checksum, "kept");
        EXPECT_EQ(m_proxy->GetWindowInfo("w", property), -1);
        EXPECT_EQ(property.title, "kept");
        EXPECT_EQ(m_proxy->GetClipBoard(), "");
        EXPECT_FALSE(m_proxy->GetServiceReady());
        EXPECT_EQ(m_proxy->RegisterWindow("w", "window0"), -1);
        EXPECT_EQ(m_proxy->CheckSupportShareFile("w", "m", 1), -1);
        EXPECT_EQ(m_proxy->GetServiceUid(), -1);
        EXPECT_TRUE(BacklogHas("IQuorvaService: Call Read file failed. ret=-1"));
        EXPECT_TRUE(BacklogHas("IQuorvaService: Call get info failed. ret=-1"));
        EXPECT_TRUE(BacklogHas("IQuorvaService: Call get QRVSReady failed. ret=-1"));
        EXPECT_TRUE(BacklogHas("IQuorvaService: Get uid failed. ret=-1"));
    }

    // A path that does not resolve is refused before anything is sent.
    ASSERT_TRUE(m_side->SetRules({}));
    // An empty path and a missing file both return -1 before the service hears anything, so the
    // journal holds no InstallApplication line.
    EXPECT_EQ(m_proxy->InstallApplication("", false), -1);
    EXPECT_EQ(m_proxy->InstallApplication(dir + "/missing.apk", false), -1);
    EXPECT_EQ(Count(m_side->Journal(), "quorva InstallApplication "), 0u);

    // The service gone: every call fails, and the proxy never comes back by itself.
    m_side->Stop();
    ResetBacklog();
    EXPECT_FALSE(m_proxy->GetServiceReady());
    EXPECT_EQ(m_proxy->ShareContextToGuest("w", "x"), -1);
    EXPECT_EQ(m_proxy->ShareFilesToGuest("w", {}), -1);
    EXPECT_TRUE(BacklogHas("Call share file to guest failed. ret=-1"));
    // The service side is prepared again before a second service is started in the same test.
    ASSERT_TRUE(QuorvaSide::Prepare());
    m_side = QuorvaSide::Start();
    ASSERT_TRUE(m_side);
    // The new service is up, but the old proxy still fails without sending anything: the empty
    // journal shows it made no new connection.
    EXPECT_FALSE(m_proxy->GetServiceReady());
    EXPECT_TRUE(m_side->Journal().empty());
}

// Three sizes: empty, exactly at the limit, and one over it. Only the last sends just the first
// QUORVA_LIST_LIMIT records and logs a warning that names the requested size, for example "size
// [10001] exceeds the limit [10000]".
TEST_F(IQuorvaServiceTest, ListsStopAtTheLimit) {
    struct Case {
        size_t count;
        size_t sent;
        bool warned;
    } cases[] = {{0, 0, false},
                 {QUORVA_LIST_LIMIT, QUORVA_LIST_LIMIT, false},
                 {QUORVA_LIST_LIMIT + 1, QUORVA_LIST_LIMIT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<ApplicationInfo> infos(c.count);
        std::vector<std::string> names(c.count, "n");
        ResetBacklog();
        std::string apps = NextLine([&] { m_proxy->UpdateApplicationInfosAll(infos); });
        std::string status = NextLine([&] { m_proxy->UpdateAllApplicationsStatus(names); });
        // rfind with a start position of 0 is a starts-with test: even an empty list still sends
        // the call line.
        EXPECT_EQ(apps.rfind("quorva UpdateApplicationInfosAll async nopool ", 0), 0u);
        // Counting record openings gives the number of entries actually sent.
        EXPECT_EQ(Occurrences(apps, "appInfo={"), c.sent);
        EXPECT_EQ(status.rfind("quorva UpdateAllApplicationsStatus async nopool ", 0), 0u);
        EXPECT_EQ(Occurrences(status, "packInfo={"), c.sent);
        std::string limit = "] exceeds the limit [10000], the surplus will be discarded";
        EXPECT_EQ(BacklogHas("Failed to update application infos. size [" +
                             std::to_string(c.count) + limit),
                  c.warned);
        EXPECT_EQ(BacklogHas("Failed to update application status. size [" +
                             std::to_string(c.count) + limit),
                  c.warned);
    }
}

TEST_F(IQuorvaServiceTest, StreamBlocks) {
    ASSERT_EQ(m_proxy->Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    // The journal size is taken before the rejected requests, so the later check can show that
    // none of them reached the service.
    size_t before = m_side->Journal().size();

    // Over the cap, or more than the buffer holds: nothing is sent.
    std::vector<uint8_t> large(QUORVA_RECV_BLOCK_MAX + 1);
    // A request one byte over QUORVA_RECV_BLOCK_MAX is refused with -1 even though the buffer is
    // large enough.
    EXPECT_EQ(m_proxy->RecvFileFromHost("p", "id", 0, large, QUORVA_RECV_BLOCK_MAX + 1), -1);
    std::vector<uint8_t> small(9);
    ResetBacklog();
    // A buffer of 9 for a request of 10 is refused, and the log names both sizes.
    EXPECT_EQ(m_proxy->RecvFileFromHost("p", "id", 0, small, 10), -1);
    EXPECT_TRUE(BacklogHas("readbuf size errno, actual size:9expect size:10"));

    // Exactly the cap goes, and arrives whole; the service has seen no request before it (one
    // of those above, sent on the same connection, would have come first).
    large.resize(QUORVA_RECV_BLOCK_MAX);
    EXPECT_EQ(m_proxy->RecvFileFromHost("p", "id", 7, large, QUORVA_RECV_BLOCK_MAX),
              static_cast<int>(QUORVA_RECV_BLOCK_MAX));
    // Exactly one journal line was added, so the two refused requests were never sent.
    EXPECT_EQ(m_side->Journal().size(), before + 1);
    // The test service's byte pattern starts at the offset, so offset 7 gives 7 first and wraps
    // every 256 bytes.
    EXPECT_EQ(large[0], 7);
    EXPECT_EQ(large[QUORVA_RECV_BLOCK_MAX - 1], (7 + QUORVA_RECV_BLOCK_MAX - 1) & 0xff);

    // A request for nothing reads nothing: the service answers it as a failed block, with
    // four zero bytes.
    ResetBacklog();
    // A zero-size request still goes out, but the proxy reads the answer as a failed head and
    // returns -1.
    EXPECT_EQ(m_proxy->RecvFileFromHost("p", "id", 0, small, 0), -1);
    EXPECT_TRUE(BacklogHas("read file head failed, head:"));
    // This rule makes the service send the zero failure head even for a real four-byte request.
    ASSERT_TRUE(m_side->SetRules({"quorva block zero"}));
    ResetBacklog();
    EXPECT_EQ(m_proxy->RecvFileFromHost("p", "id", 0, small, 4), -1);
    EXPECT_TRUE(BacklogHas("read file head failed, head:"));

    // Without a read stream the head never comes.
    IQuorvaService plain("window4");
    // The one-argument Connect opens no read stream, so RecvFileFromHost has nothing to read the
    // head from.
    ASSERT_EQ(plain.Connect(5), 0);
    ResetBacklog();
    EXPECT_EQ(plain.RecvFileFromHost("p", "id", 0, small, 1), -1);
    EXPECT_TRUE(BacklogHas("read file head failed"));

    // Connect type 3 is refused with -1, and the log names the type.
    EXPECT_EQ(plain.Connect(3, 0), -1);
    EXPECT_TRUE(BacklogHas("Connect type errno:3"));
}

// A block carries no length: the service sends fewer bytes than asked at the end of the file,
// and a service that stops writing sends nothing more. Each read ends within the stream's stall
// bound: a short block gives what came, a stalled one fails and closes the read stream, which
// is out of step; the proxy's other calls go on, and a new read stream reads again.
TEST_F(IQuorvaServiceTest, ShortAndStalledBlocksEndWithinTheStallBound) {
    // The service is told the file holds 10000 bytes, so a read near or past the end comes back
    // short.
    ASSERT_EQ(m_proxy->Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    ASSERT_TRUE(m_side->SetRules({"quorva file 10000"}));
    struct Case {
        uint32_t offset;
        uint32_t size;
        int result;
    } cases[] = {
        {0, 10100, 10000},  // asked past the end
        {9000, 2000, 1000},
        {0, 10000, 10000},  // the whole file: no wait for more
        {10000, 10, -1},    // nothing left: the failure head
    };
    for (const Case& c : cases) {
        // One byte more than requested, filled with 0xee, so a write past readsize shows up in the
        // last byte.
        std::vector<uint8_t> buffer(c.size + 1, 0xee);
        BlockRead read = ReadBlock(*m_proxy, "p", "id", c.offset, buffer, c.size);
        EXPECT_TRUE(read.ended) << c.offset << "+" << c.size;
        EXPECT_EQ(read.result, c.result) << c.offset << "+" << c.size;
        // A failed read (-1) checks no bytes. Otherwise each byte must follow the offset pattern,
        // for example offset 9000 gives 9000 & 0xff at index 0.
        for (int i = 0; i < std::max(read.result, 0); ++i) {
            ASSERT_EQ(buffer[i], (c.offset + i) & 0xff) << c.offset << "+" << c.size << " @" << i;
        }
        EXPECT_EQ(buffer[c.size], 0xee) << "written past readsize";
        // Only a read that got exactly what it asked for is timed: such a block must finish before
        // kWholeBlockSeconds rather than wait for more bytes. The 10100-byte case is short and is
        // not timed.
        if (c.result == static_cast<int>(c.size)) {
            EXPECT_LT(read.seconds, kWholeBlockSeconds) << "a whole block waited for more";
        }
    }

    // With the stall rule the service stops writing partway through, so the read can end only
    // through the stall bound.
    ASSERT_TRUE(m_side->SetRules({"quorva block stall"}));
    std::vector<uint8_t> buffer(100);
    ResetBacklog();
    BlockRead stalled = ReadBlock(*m_proxy, "p", "id", 0, buffer, 100);
    EXPECT_TRUE(stalled.ended);
    EXPECT_EQ(stalled.result, -1);
    EXPECT_TRUE(BacklogHas("Call Read file failed, recvlen:-1"));
    // The failed read stream does not affect the main connection, so ordinary calls still get
    // answers.
    EXPECT_TRUE(m_proxy->GetServiceReady());
    ASSERT_TRUE(m_side->SetRules({}));
    // The rules are cleared and the service would answer, but the read stream was closed after the
    // stall, so the read still fails.
    EXPECT_EQ(ReadBlock(*m_proxy, "p", "id", 0, buffer, 100).result, -1)
        << "read from a stream out of step";
    // A new read stream reads normally again; offset 5 puts 5 in the first byte.
    ASSERT_EQ(m_proxy->Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    BlockRead again = ReadBlock(*m_proxy, "p", "id", 5, buffer, 100);
    EXPECT_EQ(again.result, 100);
    EXPECT_EQ(buffer[0], 5);
}

TEST_F(IQuorvaServiceTest, UidCheckAsksUntilItHasAnAnswer) {
    // The test depends on the superuser passing the check even when the question gets no answer.
    ASSERT_EQ(getuid(), 0u) << "the sandbox runs as root";
    // An answer is kept: two gated calls, one question.
    m_proxy->GetClipBoard();
    std::vector<ApplicationInfo> infos;
    m_proxy->GetAppListInfo(infos);
    m_proxy->CloseApplication("p");
    std::vector<std::string> lines = m_side->WaitForJournal(4);
    // The first gated call's answer is kept, so the second does not ask again.
    EXPECT_EQ(Count(lines, "quorva GetServiceUid "), 1u);

    // No answer: the superuser passes anyway, and the next check asks again.
    IQuorvaService other("Command");
    ASSERT_EQ(other.Connect(5), 0);
    ASSERT_TRUE(m_side->SetRules({"quorva GetServiceUid status -1"}));
    // Each check on this second proxy asks the service, because a failed answer is not kept.
    EXPECT_TRUE(other.CheckUid());
    EXPECT_TRUE(other.CheckUid());
    // Three questions in total: one from the fixture's proxy above, plus one for each of the two
    // checks here.
    EXPECT_EQ(Count(m_side->Journal(), "quorva GetServiceUid "), 3u);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
