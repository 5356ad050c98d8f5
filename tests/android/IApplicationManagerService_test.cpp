// The application manager client against the stand-in Android side: what each operation puts
// on the link and makes of the reply, the failure value of a failed call, and a link that
// drops. The program runs as <dir>/Vesk beside a key-service host (support/HostPeerMain.cpp).
#include "android/IApplicationManagerService.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/android/standin/ApplicationManagerStandIn.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace am = Vesk::protobuf::AppManager;

const char kGame[] = "/data/local/tmp/org.vesk.game.apk";

// A record as one line, so that a mismatch shows every field.
std::string Show(const ApplicationInfo& info) {
    return info.packageName + "|" + info.componentName + "|" + info.title + "|" + info.iconPath +
           "|" + info.version + "|" + (info.isSysApp ? "sys" : "user");
}

std::string Show(const am::AppInfo& app) {
    return app.packagename() + "|" + app.componentname() + "|" + app.title() + "|" + app.icon() +
           "|" + app.versionname() + "|" + (app.issysapp() ? "sys" : "user");
}

// Every operation, called with its result as text ("" for the one-way ones); a failed call
// that wrote into the caller's record or list says so in the text. Then what a failed call
// gives and the record it logs.
struct Operation {
    const char* name;
    bool sync;
    std::function<std::string(ApplicationManagerInterface&)> call;
    const char* failed;
    const char* failureLog;
};

const Operation kOperations[] = {
    {"install", true,
     [](ApplicationManagerInterface& p) -> std::string {
         return p.InstallApplication(kGame, false);
     },
     "", "fail to call install application method"},
    {"uninstall", true,
     [](ApplicationManagerInterface& p) -> std::string {
         return std::to_string(p.UninstallApplication("org.vesk.notes", false));
     },
     "-98", "fail to call uninstall application method"},
    {"launch", true,
     [](ApplicationManagerInterface& p) -> std::string {
         return std::to_string(
             p.LaunchApplication("org.vesk.notes", "org.vesk.notes.MainActivity", "window1"));
     },
     "-98", "fail to call launch application method"},
    {"close", false,
     [](ApplicationManagerInterface& p) -> std::string {
         p.CloseApplication("org.vesk.notes");
         return "";
     },
     "", "close application async call error, ret -1"},
    {"info", true,
     [](ApplicationManagerInterface& p) -> std::string {
         ApplicationInfo info;
         info.title = "kept";
         int ret = p.GetApplicationInfo("org.vesk.notes", info);
         return std::to_string(ret) + (info.title == "kept" ? "" : " (record written)");
     },
     "-98", "fail to call get application info method"},
    {"list", true,
     [](ApplicationManagerInterface& p) -> std::string {
         std::vector<ApplicationInfo> list(1);
         int ret = p.GetApplicationInfoList(list);
         return std::to_string(ret) + (list.size() == 1 ? "" : " (list grown)");
     },
     "-98", "fail to call get application list info method"},
    {"back", false,
     [](ApplicationManagerInterface& p) -> std::string {
         p.SendBackEvent("org.vesk.notes");
         return "";
     },
     "", "send back event async call error, ret -1"},
    {"resolution", false,
     [](ApplicationManagerInterface& p) -> std::string {
         p.SetApplicationResolution({{"org.vesk.notes", "1280x720x220"}});
         return "";
     },
     "", "set resolution async call error, ret -1"},
    {"window state", true,
     [](ApplicationManagerInterface& p) -> std::string {
         return std::to_string(p.ChangeWindowState(1, "org.vesk.notes"));
     },
     "-98", "fail to call change window state method"},
};

class ApplicationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_android = AndroidSide::Start({"applicationManager"});
        ASSERT_TRUE(m_android);
        m_proxy = std::make_unique<IApplicationManagerService>("Quorva-ApplicationManager");
        ASSERT_EQ(m_proxy->Connect(), 0);
    }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<IApplicationManagerService> m_proxy;
};

TEST_F(ApplicationManagerTest, EachOperationSendsItsRequestAndReturnsTheReply) {
    ApplicationManagerInterface& p = *m_proxy;
    std::vector<am::AppInfo> seed = SeedApplications();
    struct Step {
        std::function<void()> call;
        const char* journal;
    } steps[] = {
        {[&] { EXPECT_EQ(p.InstallApplication(kGame, true), "org.vesk.game"); },
         R"(applicationManager 0 sync pool packagePath="/data/local/tmp/org.vesk.game.apk" )"
         R"(installOption=true)"},
        {[&] { EXPECT_EQ(p.UninstallApplication("org.vesk.notes", true), 0); },
         R"(applicationManager 1 sync pool packageName="org.vesk.notes" uninstallOption=true)"},
        {[&] {
             EXPECT_EQ(
                 p.LaunchApplication("org.vesk.game", "org.vesk.game.MainActivity", "window3"), 0);
         },
         R"(applicationManager 2 sync pool packageName="org.vesk.game" )"
         R"(componentName="org.vesk.game.MainActivity" socketPath="window3")"},
        {[&] { p.CloseApplication("org.vesk.game"); },
         R"(applicationManager 3 async pool packageName="org.vesk.game")"},
        {[&] {
             ApplicationInfo info{"x", "x", "x", "x", "x", false};
             EXPECT_EQ(p.GetApplicationInfo("com.android.settings", info), 0);
             EXPECT_EQ(Show(info), Show(seed[0]));
         },
         R"(applicationManager 4 sync pool packageName="com.android.settings")"},
        {[&] {
             std::vector<ApplicationInfo> list;
             EXPECT_EQ(p.GetApplicationInfoList(list), 0);
             ASSERT_EQ(list.size(), 2u);  // the uninstall and the install above
             EXPECT_EQ(Show(list[0]), Show(seed[0]));
             EXPECT_EQ(list[1].packageName, "org.vesk.game");
         },
         "applicationManager 5 sync pool value=0"},
        {[&] { p.SendBackEvent("org.vesk.game"); },
         R"(applicationManager 6 async nopool packageName="org.vesk.game")"},
        {[&] {
             p.SetApplicationResolution({{"org.vesk.game", "1280x720x220"}});
         },
         R"(applicationManager 7 async nopool appResolution={packageName="org.vesk.game" )"
         R"(resolution="1280x720x220"})"},
        {[&] { p.SetApplicationResolution({}); }, "applicationManager 7 async nopool"},
        {[&] { EXPECT_EQ(p.ChangeWindowState(2, "org.vesk.game"), 0); },
         R"(applicationManager 8 sync pool windowState=2 packageName="org.vesk.game")"},
    };
    size_t count = 0;
    for (const Step& step : steps) {
        step.call();
        ++count;
        // One-way calls arrive after their caller has moved on: wait for each line.
        std::vector<std::string> journal = m_android->WaitForJournal(count);
        ASSERT_EQ(journal.size(), count) << step.journal;
        EXPECT_EQ(journal.back(), step.journal);
    }
}

TEST_F(ApplicationManagerTest, ListAppendsToTheCallersRecords) {
    std::vector<am::AppInfo> seed = SeedApplications();
    std::vector<ApplicationInfo> list{{"mine", "c", "t", "i", "v", true}};
    EXPECT_EQ(m_proxy->GetApplicationInfoList(list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Show(list[0]), "mine|c|t|i|v|sys");
    EXPECT_EQ(Show(list[1]), Show(seed[0]));
    EXPECT_EQ(Show(list[2]), Show(seed[1]));

    // The status travels beside the entries; a list without entries appends nothing.
    m_android->SetRules({"applicationManager 5 code 4"});
    EXPECT_EQ(m_proxy->GetApplicationInfoList(list), 4);
    EXPECT_EQ(list.size(), 5u);
    m_android->SetRules({"applicationManager 5 empty"});
    EXPECT_EQ(m_proxy->GetApplicationInfoList(list), 0);
    EXPECT_EQ(list.size(), 5u);
}

TEST_F(ApplicationManagerTest, AndroidCodesPassThroughUnchanged) {
    // Not installed: the Android side's own failure, not the call's.
    EXPECT_EQ(m_proxy->UninstallApplication("org.vesk.absent", false), -1);
    EXPECT_EQ(m_proxy->LaunchApplication("org.vesk.absent", "a.B", "window0"), -1);
    // No package in the reply is a failed install, whatever the reason.
    EXPECT_EQ(m_proxy->InstallApplication("/data/local/tmp/notes.zip", false), "");
    EXPECT_EQ(m_proxy->InstallApplication("/data/org.vesk.notes.apk", false), "");

    m_android->SetRules({"applicationManager 2 code -2", "applicationManager 8 code 5",
                         "applicationManager 4 code 7", "applicationManager 0 empty"});
    EXPECT_EQ(
        m_proxy->LaunchApplication("org.vesk.notes", "org.vesk.notes.MainActivity", "window0"),
        APP_MANAGER_LAUNCH_BUSY);
    EXPECT_EQ(m_proxy->ChangeWindowState(1, "org.vesk.notes"), 5);
    ApplicationInfo info;
    EXPECT_EQ(m_proxy->GetApplicationInfo("org.vesk.notes", info), 7);
    EXPECT_EQ(Show(info), Show(SeedApplications()[1]));  // filled all the same
    EXPECT_EQ(m_proxy->InstallApplication(kGame, false), "");
}

TEST_F(ApplicationManagerTest, FailedCallGivesTheFailureValueAndLeavesTheCallersData) {
    for (const char* misbehaviour : {"status -5", "garbage"}) {
        m_android->SetRules({std::string("applicationManager * ") + misbehaviour});
        for (const Operation& op : kOperations) {
            if (!op.sync) {
                continue;
            }
            ResetBacklog();
            EXPECT_EQ(op.call(*m_proxy), op.failed) << op.name << ", " << misbehaviour;
            EXPECT_TRUE(BacklogHas(op.failureLog)) << op.name << ", " << misbehaviour;
        }
    }
    // Such a failure leaves the link as it was.
    m_android->SetRules({});
    EXPECT_TRUE(m_proxy->IsConnected());
    EXPECT_EQ(m_proxy->ChangeWindowState(1, "org.vesk.notes"), 0);
}

TEST_F(ApplicationManagerTest, DroppedLinkFailsEveryCallAndStaysDown) {
    m_android->SetRules({"applicationManager 2 drop"});
    EXPECT_EQ(
        m_proxy->LaunchApplication("org.vesk.notes", "org.vesk.notes.MainActivity", "window0"),
        APP_MANAGER_CALL_FAILED);  // the link went while the call waited
    ASSERT_TRUE(WaitUntil([&] { return !m_proxy->IsConnected(); }, 5000));
    m_android->SetRules({});
    size_t received = m_android->Journal().size();

    for (const Operation& op : kOperations) {
        ResetBacklog();
        EXPECT_EQ(op.call(*m_proxy), op.failed) << op.name;
        EXPECT_TRUE(BacklogHas(op.failureLog)) << op.name;
        EXPECT_TRUE(BacklogHas("hasn't implemented reconnect method")) << op.name;
    }

    // The Android side is there for a new client; the old one does not come back.
    IApplicationManagerService fresh("Quorva-ApplicationManager");
    ASSERT_EQ(fresh.Connect(), 0);
    EXPECT_EQ(fresh.ChangeWindowState(1, "org.vesk.notes"), 0);
    EXPECT_EQ(m_proxy->ChangeWindowState(1, "org.vesk.notes"), APP_MANAGER_CALL_FAILED);
    EXPECT_FALSE(m_proxy->IsConnected());
    EXPECT_EQ(m_android->Journal().size(), received + 1);
}

// The desktop service connects when Android reports it has booted, maybe before the service
// listens: Connect keeps trying until it does.
TEST(ApplicationManagerConnect, WaitsUntilTheAndroidSideServes) {
    // Shared with the connecting thread, which keeps it should it never end.
    auto proxy = std::make_shared<IApplicationManagerService>("Quorva-ApplicationManager");
    int connected = -1;
    std::unique_ptr<AndroidSide> android = AndroidSide::StartWhileConnecting(
        "applicationManager", [proxy] { return proxy->Connect(); }, &connected);
    ASSERT_TRUE(android);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(proxy->ChangeWindowState(1, "org.vesk.notes"), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
