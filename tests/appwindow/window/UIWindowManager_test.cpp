/*
 * Tests the title bar of UIWindowManager against HostWindow, which stands in for the main window
 * and records every click id and host operation it receives. Each fixture test builds a fresh host
 * and bar and wires the bar's SignalTitleClicked to the host's slot, whose answer decides whether
 * the bar acts on the click itself. The tests press buttons, trigger menu actions or call the
 * bar's methods, then check the bar's window state, the host's geometry, button tooltips and the
 * host's records. One plain test checks MaximizedSize on its own.
 */
#include "appwindow/window/UIWindowManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace {

using State = UIWindowManager::WindowState;

// A main window as the title bar sees it: it answers the click signal (true for the ids in
// m_handled) and journals the operations the title bar calls.
class HostWindow : public QWidget, public Vesk::TitleBarHost {
    Q_OBJECT

public:
    // Without a system frame the title bar's buttons are the only controls for moving, sizing and
    // closing the host.
    HostWindow() { setWindowFlags(windowFlags() | Qt::FramelessWindowHint); }

    void SlotCloseWindow() override { m_calls.push_back("close"); }
    void OpenHelpLink() override { m_calls.push_back("help"); }
    void ShowAboutDialog() override { m_calls.push_back("about"); }
    void OpenShareFolder() override { m_calls.push_back("folder"); }

    // Click ids for which SlotTitleClicked answers true; tests fill it to stop the bar from acting
    // on those clicks.
    std::vector<int> m_handled;
    std::vector<int> m_clicks;
    std::vector<std::string> m_calls;

public slots:
    // A true answer means the host took the click: HandledClickIsNotActedOnNorLogged expects the
    // bar then to leave state and geometry alone and log nothing.
    bool SlotTitleClicked(int type) {
        m_clicks.push_back(type);
        return std::find(m_handled.begin(), m_handled.end(), type) != m_handled.end();
    }
};

class TitleBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vesk::test::QtApp();
        // A shared QApplication must exist before any widget is made.
        Make("");
    }

    void Make(const std::string& folder) {
        // The old bar holds a pointer to the old host, so it goes first, before the host it refers
        // to is replaced.
        m_bar.reset();
        m_host.reset(new HostWindow);
        // The title text is checked later, in RowHasItsButtonsTitleAndHeight.
        m_bar.reset(new UIWindowManager(m_host.get(), "测试应用", folder));
        // With no connection, no click would reach the host and the handled and call checks would
        // mean nothing, so the test stops here.
        ASSERT_TRUE(QObject::connect(m_bar.get(), SIGNAL(SignalTitleClicked(int)), m_host.get(),
                                     SLOT(SlotTitleClicked(int))));
        // Several tests rely on this starting geometry: MaximiseButtonInFullScreenLeavesIt expects
        // position (100, 50) back.
        m_host->setGeometry(100, 50, 540, 1000);
        m_host->show();
    }

    QPushButton* Button(const char* name) {
        auto* button = m_bar->findChild<QPushButton*>(name);
        // Failing only marks the test; the caller still gets null and decides whether to stop.
        EXPECT_NE(button, nullptr) << name;
        return button;
    }
    // The menu is a parentless popup: reached through the menu button.
    QAction* Action(const char* name) {
        auto* action = Button("menuButton")->menu()->findChild<QAction*>(name);
        EXPECT_NE(action, nullptr) << name;
        return action;
    }
    int AvailableHeight() { return QGuiApplication::primaryScreen()->availableGeometry().height(); }

    // Presses the menu button; its menu pops up modally and is closed again at once.
    bool PressMenuAndSeeFolderEntry() {
        // The menu runs its own modal loop inside mouseRelease, so the timer that closes it must
        // be queued before the press; otherwise the release would never return.
        QTimer::singleShot(0, [] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
        });
        QTest::mousePress(Button("menuButton"), Qt::LeftButton);
        QTest::mouseRelease(Button("menuButton"), Qt::LeftButton);
        // Read after the menu has closed: the entry's visibility reflects whether the folder
        // existed at the moment of the press.
        return Action("folderAction")->isVisible();
    }

    std::unique_ptr<HostWindow> m_host;
    std::unique_ptr<UIWindowManager> m_bar;
};

TEST(TitleBarMaximizedSize, KeepsTheDisplayAtItsRatioOnTheAvailableHeight) {
    struct Case {
        QRect normal;
        QSize expected;
    } cases[] = {
        {QRect(10, 20, 540, 1000), QSize(562, 1040)},   // portrait: 9:16 below the title
        {QRect(10, 20, 1000, 540), QSize(1777, 1040)},  // landscape: 16:9
        {QRect(0, 0, 600, 600), QSize(1777, 1040)},     // square counts as landscape
        {QRect(0, 0, 600, 601), QSize(562, 1040)},      // one pixel taller is portrait
    };
    for (const Case& c : cases) {
        // Below a 40-pixel title at height 1040 the display gets 1000: portrait gives 1000*9/16 =
        // 562.5, cut to 562; landscape gives 1000*16/9 = 1777.7, cut to 1777. A width equal to the
        // height counts as landscape.
        EXPECT_EQ(UIWindowManager::MaximizedSize(c.normal, 1040, 40), c.expected)
            << c.normal.width() << "x" << c.normal.height();
    }
}

TEST_F(TitleBarTest, RowHasItsButtonsTitleAndHeight) {
    // The bar keeps its fixed height constant, whatever the host's size.
    EXPECT_EQ(m_bar->height(), UIWindowManager::kHeight);
    EXPECT_EQ(m_bar->findChild<QLabel*>("titleLabel")->text(), QString("测试应用"));
    struct {
        const char* name;
        const char* tip;
    } buttons[] = {{"backButton", "返回"},
                   {"menuButton", "菜单"},
                   {"minButton", "最小化"},
                   {"maxButton", "最大化"},
                   {"closeButton", "关闭"}};
    for (const auto& b : buttons) {
        QPushButton* button = Button(b.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->toolTip(), QString(b.tip)) << b.name;
        // Each button must have an icon, so a missing image shows up here.
        EXPECT_FALSE(button->icon().isNull()) << b.name;
    }
    QStringList entries;
    for (QAction* action : Button("menuButton")->menu()->actions()) {
        entries << action->text();
        EXPECT_FALSE(action->icon().isNull());
    }
    // Order matters: the menu lists its entries in exactly this sequence.
    EXPECT_EQ(entries, QStringList({"全屏", "帮助与支持", "关于", "打开下载目录"}));
    m_bar->resize(540, UIWindowManager::kHeight);
    // Saves a picture of the bar at a typical portrait width for visual checks.
    Vesk::test::SaveShot(*m_bar, "titlebar");
}

TEST_F(TitleBarTest, BackIsOnlyOfferedToTheMainWindow) {
    QRect before = m_host->geometry();
    QSignalSpy spy(m_bar.get(), SIGNAL(SignalTitleClicked(int)));
    Button("backButton")->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), UIWindowManager::Back);
    // Back only tells the host; the bar neither moves nor resizes the window and calls no host
    // operation.
    EXPECT_EQ(m_host->geometry(), before);
    EXPECT_EQ(m_bar->GetWindowState(), State::Normal);
    EXPECT_TRUE(m_host->m_calls.empty());
}

TEST_F(TitleBarTest, MaximiseTwiceRestoresTheExactGeometry) {
    // One portrait and one landscape normal rectangle, so both ratios are restored.
    for (QRect normal : {QRect(100, 50, 540, 1000), QRect(120, 70, 1000, 540)}) {
        SCOPED_TRACE(normal.width());
        m_host->setGeometry(normal);
        QPushButton* max = Button("maxButton");
        max->click();
        EXPECT_EQ(m_bar->GetWindowState(), State::Maximized);
        EXPECT_EQ(m_host->size(), UIWindowManager::MaximizedSize(normal, AvailableHeight(), 40));
        // Maximising keeps the left edge and moves the top to the screen's top.
        EXPECT_EQ(m_host->pos(), QPoint(normal.left(), 0));
        // The tooltip flips to restore while maximised and back afterwards.
        EXPECT_EQ(max->toolTip(), QString("还原"));
        max->click();
        EXPECT_EQ(m_bar->GetWindowState(), State::Normal);
        EXPECT_EQ(m_host->geometry(), normal);
        EXPECT_EQ(max->toolTip(), QString("最大化"));
    }
}

TEST_F(TitleBarTest, HandledClickIsNotActedOnNorLogged) {
    // Debug level is needed for the bar's click records to reach the backlog.
    Vesk::Logger::Instance().SetLevel(Vesk::kDebug);
    Vesk::test::ResetBacklog();
    m_host->m_handled = {UIWindowManager::Maximize};
    QRect before = m_host->geometry();
    Button("maxButton")->click();
    // The host still sees the click even though it handled it.
    EXPECT_EQ(m_host->m_clicks, std::vector<int>{UIWindowManager::Maximize});
    EXPECT_EQ(m_bar->GetWindowState(), State::Normal);
    EXPECT_EQ(m_host->geometry(), before);
    EXPECT_FALSE(Vesk::test::BacklogHas("BUTTON:"));
    m_host->m_handled.clear();
    Button("maxButton")->click();
    // Once the host no longer handles the id, the bar acts on the click and records it.
    EXPECT_TRUE(Vesk::test::BacklogHas("BUTTON:4"));
    // Puts the level back so later tests do not log at debug.
    Vesk::Logger::Instance().SetLevel(Vesk::kInfo);
}

TEST_F(TitleBarTest, EntriesAndButtonsReachTheMainWindowOperations) {
    struct {
        const char* name;
        bool isAction;
        int id;
        const char* call;
    } cases[] = {
        {"closeButton", false, UIWindowManager::Close, "close"},
        {"helpAction", true, UIWindowManager::Help, "help"},
        {"aboutAction", true, UIWindowManager::About, "about"},
        {"folderAction", true, UIWindowManager::Folder, "folder"},
    };
    for (const auto& c : cases) {
        m_host->m_calls.clear();
        m_host->m_clicks.clear();
        // Menu entries are reached as actions, since the menu is a parentless popup.
        if (c.isAction) {
            Action(c.name)->trigger();
        } else {
            Button(c.name)->click();
        }
        // Each entry both emits its id and, when not handled, calls the matching host operation
        // exactly once.
        EXPECT_EQ(m_host->m_clicks, std::vector<int>{c.id}) << c.name;
        EXPECT_EQ(m_host->m_calls, std::vector<std::string>{c.call}) << c.name;
    }
    Button("minButton")->click();
    // Minimising is applied by the window system asynchronously, so the result is polled.
    EXPECT_TRUE(Vesk::test::WaitFor([&] { return m_host->isMinimized(); }));
}

TEST_F(TitleBarTest, FullScreenFromMaximisedReturnsToTheMaximisedCorner) {
    Button("maxButton")->click();
    // Remembered so the return from full screen can be checked against the maximised position, not
    // the original one.
    QPoint maximizedCorner = m_host->pos();
    Action("fullScreenAction")->trigger();
    EXPECT_EQ(m_bar->GetWindowState(), State::FullScreen);
    EXPECT_TRUE(Vesk::test::WaitFor([&] { return m_host->isFullScreen(); }));
    // While in full screen the maximise button still offers restore.
    EXPECT_EQ(Button("maxButton")->toolTip(), QString("还原"));
    m_bar->ShowNormal();
    EXPECT_EQ(m_bar->GetWindowState(), State::Normal);
    EXPECT_TRUE(Vesk::test::WaitFor([&] { return !m_host->isFullScreen(); }));
    // Leaving full screen returns to the maximised position, but the state reported afterwards is
    // Normal.
    EXPECT_EQ(m_host->pos(), maximizedCorner);
    EXPECT_EQ(Button("maxButton")->toolTip(), QString("最大化"));
}

TEST_F(TitleBarTest, MaximiseButtonInFullScreenLeavesIt) {
    m_bar->ShowFullScreen();
    ASSERT_TRUE(Vesk::test::WaitFor([&] { return m_host->isFullScreen(); }));
    // In full screen the maximise button leaves full screen rather than maximising.
    Button("maxButton")->click();
    EXPECT_EQ(m_bar->GetWindowState(), State::Normal);
    EXPECT_TRUE(Vesk::test::WaitFor([&] { return !m_host->isFullScreen(); }));
    EXPECT_EQ(m_host->pos(), QPoint(100, 50));
}

TEST_F(TitleBarTest, ASizeChangeEndsMaximisedButAMoveDoesNot) {
    struct {
        const char* what;
        std::function<void(UIWindowManager&, QSize)> change;
        State after;
    } cases[] = {
        {"ResizeWindow", [](UIWindowManager& b, QSize) { b.ResizeWindow(400, 700); },
         State::Normal},
        {"MoveWindow same size",
         [](UIWindowManager& b, QSize s) { b.MoveWindow(5, 6, s.width(), s.height()); },
         State::Maximized},
        {"MoveWindow other size",
         [](UIWindowManager& b, QSize s) { b.MoveWindow(5, 6, s.width() + 1, s.height()); },
         State::Normal},
        {"SetWindowGeometry same size",
         [](UIWindowManager& b, QSize s) { b.SetWindowGeometry(QRect(QPoint(7, 8), s)); },
         State::Maximized},
        {"SetWindowGeometry other size",
         [](UIWindowManager& b, QSize s) { b.SetWindowGeometry(QRect(7, 8, 300, s.height())); },
         State::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same normal geometry and state, so one case's outcome cannot
        // carry into the next.
        m_host->setGeometry(100, 50, 540, 1000);
        m_bar->SetWindowState(State::Normal);
        Button("maxButton")->click();
        ASSERT_EQ(m_bar->GetWindowState(), State::Maximized);
        // The change receives the maximised size so the "same size" cases keep it exactly.
        c.change(*m_bar, m_host->size());
        EXPECT_EQ(m_bar->GetWindowState(), c.after);
        EXPECT_EQ(Button("maxButton")->toolTip(),
                  QString(c.after == State::Normal ? "最大化" : "还原"));
    }
    // A move applies its position even with a 1x1 size.
    m_bar->MoveWindow(33, 44, 1, 1);
    EXPECT_EQ(m_host->pos(), QPoint(33, 44));
}

TEST_F(TitleBarTest, FolderEntryShowsOnlyWhileTheFolderExists) {
    Vesk::test::TempDir dir;
    std::string folder = dir / "share";
    Make(folder);
    // Before any press the entry is hidden, since the folder does not exist yet.
    EXPECT_FALSE(Action("folderAction")->isVisible());
    EXPECT_FALSE(PressMenuAndSeeFolderEntry());
    // The folder is made only after the bar exists, so showing the entry depends on a check done
    // at press time.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(PressMenuAndSeeFolderEntry());
    Vesk::test::SaveShot(*Button("menuButton")->menu(), "menu");
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // Removing the folder hides the entry again on the next press.
    EXPECT_FALSE(PressMenuAndSeeFolderEntry());

    Make("");
    // A bar built without a folder never shows the entry.
    EXPECT_FALSE(PressMenuAndSeeFolderEntry());
}

TEST_F(TitleBarTest, ContentHeightLeavesOutTheShownTitleBar) {
    m_host->resize(540, 1040);
    EXPECT_EQ(m_bar->GetContentWidth(), 540);
    // 1040 total minus the bar's 40 leaves 1000 for content.
    EXPECT_EQ(m_bar->GetContentHeight(), 1000);
    m_bar->hide();
    // A hidden bar takes no room, so the content gets the full height.
    EXPECT_EQ(m_bar->GetContentHeight(), 1040);
}

}  // namespace

#include "UIWindowManager_test.moc"
