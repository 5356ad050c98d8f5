// The desktop service's messages byte for byte where the wire form can go wrong: the two-byte
// tag of field 100, empty messages, repeated fields, bytes fields with any byte, the 32-bit
// unsigned sizes, and what the parser refuses; and the converters both ends share
// (QuorvaMessages.h): where the icon goes, what a window information reply carries, the list
// limit.
#include <gtest/gtest.h>

#include <string>

#include "desktop/protocol/QuorvaMessages.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/support/WireBytes.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Quorva;

TEST(QuorvaMessages, GoldenBytes) {
    pb::Result failed;
    failed.set_status(-1);
    pb::Result ready;
    ready.set_ret(true);
    pb::Uid uid;
    uid.set_uid(1000);

    pb::AppListInfo list;
    list.add_appinfo()->set_packagename("a");
    pb::AppInfo* second = list.add_appinfo();
    second->set_packagename("b");
    second->set_issysapp(true);
    list.set_status(2);

    pb::AppInfo icon;
    icon.set_icon(std::string("\x00\xff\x80", 3));
    pb::ReadFile content;
    content.set_content(std::string("\x00\x7f\x81", 3));
    content.set_status(3);

    pb::StartShareFileToHost big;
    big.set_filesize(0xffffffffu);  // 4 GiB - 1 stays a 5-byte unsigned varint
    pb::ShareFileToGuest files;
    files.set_winid("w");
    pb::ShareFileInfo* file = files.add_fileinfos();
    file->set_filepath("/f");
    file->set_filesize(0x80000000u);

    pb::FuseFileInfo paths;
    paths.add_filepath("x");
    paths.add_filepath("y");

    struct Case {
        const char* name;
        const google::protobuf::MessageLite& msg;
        const char* bytes;
    } cases[] = {
        {"empty PackageInfo", pb::PackageInfo(), ""},
        {"empty Uid", pb::Uid(), ""},
        {"AppListInfo without entries", pb::AppListInfo(), ""},
        {"Result status -1", failed, "a0 06 ff ff ff ff ff ff ff ff ff 01"},
        {"Result ret true", ready, "08 01"},
        {"Uid 1000", uid, "a0 06 e8 07"},
        {"two catalogue entries", list, "0a 03 0a 01 61 0a 05 0a 01 62 40 01 a0 06 02"},
        {"icon bytes", icon, "2a 03 00 ff 80"},
        {"read content", content, "22 03 00 7f 81 a0 06 03"},
        {"file size above 2 GiB", big, "20 ff ff ff ff 0f"},
        {"share file list", files, "0a 01 77 12 0a 0a 02 2f 66 18 80 80 80 80 08"},
        {"two FUSE paths", paths, "0a 01 78 0a 01 79"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bytes(c.msg), c.bytes) << c.name;
    }
}

TEST(QuorvaMessages, ParsingRules) {
    // Not UTF-8: a string field refuses it, a bytes field carries it.
    const std::string wire("\x0a\x02\xc3\x28", 4);
    pb::ClipInfo clip;
    EXPECT_FALSE(clip.ParseFromString(wire));
    pb::FuseFileInfo fuse;
    EXPECT_FALSE(fuse.ParseFromString(wire));
    pb::AppInfo app;
    EXPECT_TRUE(app.ParseFromString(std::string("\x2a\x02\xc3\x28", 4)));
    EXPECT_EQ(app.icon(), std::string("\xc3\x28", 2));

    // Both paths arrive; a reader takes the first.
    ASSERT_TRUE(fuse.ParseFromString(std::string("\x0a\x01x\x0a\x01y", 6)));
    ASSERT_EQ(fuse.filepath_size(), 2);
    EXPECT_EQ(fuse.filepath(0), "x");

    // A truncated message fails; a field the schema does not know is passed over.
    pb::WinInfo info;
    EXPECT_FALSE(
        info.ParseFromString(std::string("\x0a\x05"
                                         "ab",
                                         4)));
    ASSERT_TRUE(info.ParseFromString(std::string("\xf8\x07\x01\x28\xd0\x05", 6)));
    EXPECT_EQ(info.portraitwidth(), 720u);
}

TEST(QuorvaMessages, Converters) {
    ApplicationInfo app;
    app.packageName = "p";
    app.componentName = "c";
    app.title = "t";
    app.iconPath = "i";
    app.version = "1";
    app.isSysApp = true;
    // The catalogue reports carry the icon's bytes (field 5), a launch its path (field 4).
    pb::AppInfo bytes;
    FillAppInfo(app, IconForm::BYTES, &bytes);
    EXPECT_EQ(Bytes(bytes), "0a 01 70 12 01 63 1a 01 74 2a 01 69 3a 01 31 40 01");
    pb::AppInfo path;
    FillAppInfo(app, IconForm::PATH, &path);
    EXPECT_EQ(Bytes(path), "0a 01 70 12 01 63 1a 01 74 22 01 69 3a 01 31 40 01");
    ApplicationInfo back = ApplicationInfoFromMessage(path);
    EXPECT_EQ(back.packageName, "p");
    EXPECT_EQ(back.iconPath, "i");
    EXPECT_TRUE(back.isSysApp);
    EXPECT_EQ(ApplicationInfoFromMessage(bytes).iconPath, "");

    // A window's information travels without isSysApp: the receiver's stays as it was.
    WindowProperty window;
    static_cast<ApplicationInfo&>(window) = app;
    window.portraitWidth = 720;
    window.landscapeHeight = 0xffffffffu;
    pb::WinInfo reply;
    FillWinInfo(window, &reply);
    WindowProperty got;
    got.isSysApp = false;
    WindowPropertyFromMessage(reply, got);
    EXPECT_EQ(got.packageName, "p");
    EXPECT_EQ(got.iconPath, "i");
    EXPECT_EQ(got.portraitWidth, 720u);
    EXPECT_EQ(got.landscapeHeight, 0xffffffffu);
    EXPECT_FALSE(got.isSysApp);

    ShareFileItem item{"/f", "text/plain", 0x80000000u};
    pb::ShareFileInfo file;
    FillShareFileInfo(item, &file);
    ShareFileItem item2 = ShareFileItemFromMessage(file);
    EXPECT_EQ(item2.filePath, "/f");
    EXPECT_EQ(item2.mimeType, "text/plain");
    EXPECT_EQ(item2.fileSize, 0x80000000u);

    EXPECT_EQ(QuorvaListKept(0), 0u);
    EXPECT_EQ(QuorvaListKept(QUORVA_LIST_LIMIT), QUORVA_LIST_LIMIT);
    EXPECT_EQ(QuorvaListKept(QUORVA_LIST_LIMIT + 1), QUORVA_LIST_LIMIT);
}

// The method identifiers are the wire's: the tests of both ends name the methods, and this
// table keeps each name on its number.
TEST(QuorvaMessages, MethodIdentifiers) {
    const char* const names[] = {
        "LaunchApplication",
        "CloseApplication",
        "InstallApplication",
        "UninstallApplication",
        "GetAppListInfo",
        "UpdateApplicationInfo",
        "UpdateApplicationInfosAll",
        "UpdateAllApplicationsStatus",
        "UpdateApplicationStatus",
        "NotifyBootComplete",
        "GetClipBoard",
        "SetClipBoard",
        "ActiveWindow",
        "ReadFile",
        "StartShareFileToHost",
        "RecvFileFromHost",
        "SetShareFileResult",
        "NotifyPackageKilled",
        "OpenAndroidFile",
        "BackWindow",
        "RegisterWindow",
        "GetWindowInfo",
        "NotifyWindowClosed",
        "ChangeWindowState",
        "CheckSupportShareFile",
        "ShareFilesToGuest",
        "ShareContextToGuest",
        "CancelShareFile",
        "StopService",
        "GetServiceUid",
        "GetServiceReady",
    };
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), QUORVA_METHOD_COUNT);
    for (uint32_t id = 0; id < QUORVA_METHOD_COUNT; ++id) {
        EXPECT_EQ(QUORVA_METHODS[id].id, id);
        EXPECT_STREQ(QUORVA_METHODS[id].name, names[id]) << id;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
