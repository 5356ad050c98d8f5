// Drops on the main window and the feedback of file transfers, on a private X display: synthetic
// drag and drop events with file URLs or text, the progress dialog and the failure tip, and the
// save question for a file coming from Android. First against a service object that journals
// what the window hands it, then over the real service object and the desktop service's test
// server, where the share check's wait is bounded and the save question crosses the link.
#include "appwindow/window/UIQt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appwindow/dialogs/TipsWindow.h"
#include "appwindow/dialogs/UIToastWindow.h"
#include "appwindow/instance/InstanceService.h"
#include "appwindow/window/QtUIProxy.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/windows/IApplicationInstance.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/appwindow/support/FakeServiceWindowSuite.h"
#include "tests/appwindow/support/ServiceWindowSuite.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;
constexpr off_t kLimit = 1048576000;

XDisplay& Screen() {
    return XDisplayApp(1280, 1024);
}

// With VESK_SHOT_DIR set, the screen as the test sees it, to look at.
void Shot(const char* name) {
    if (const char* dir = getenv("VESK_SHOT_DIR")) {
        Screen().Screenshot(std::string(dir) + "/" + name + ".png");
    }
}

// A file of the given size; sizes beyond a few bytes are sparse.
std::string MakeFile(const TempDir& dir, const std::string& name, off_t size) {
    std::string path = dir / name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        ADD_FAILURE() << "cannot make " << path;
    }
    if (fd >= 0) {
        close(fd);
    }
    return path;
}

// Mime data of a drag from a file manager: the files as URLs.
std::unique_ptr<QMimeData> FileDrag(const std::vector<std::string>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const std::string& path : paths) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    data->setUrls(urls);
    return data;
}

std::unique_ptr<QMimeData> TextDrag(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

// The window's drag and drop, as the platform delivers it.
class Dropper {
public:
    explicit Dropper(QWidget* window) : m_window(window) {}

    // True when the window takes the drag.
    bool Enter(const QMimeData& data) {
        QDragEnterEvent enter(QPoint(100, 200), Qt::CopyAction | Qt::MoveAction, &data,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window, &enter);
        return enter.isAccepted();
    }
    void Drop(const QMimeData& data) {
        QDropEvent drop(QPointF(100, 200), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(m_window, &drop);
    }

private:
    QWidget* m_window;
};

// The failure tip's text while it shows; "" when it is hidden.
QString VisibleTip(QWidget* window) {
    auto* tips = window->findChild<TipsWindow*>();
    if (tips == nullptr || !tips->isVisible()) {
        return QString();
    }
    auto* label = tips->findChild<QLabel*>("label");
    return label != nullptr ? label->text() : QString();
}

QProgressDialog* ProgressDialog(QWidget* window) {
    return window->findChild<QProgressDialog*>("toastProgress");
}

// The save dialog of the save question, once it shows: what it proposes, and the answer it is
// given (a path, or "" to cancel).
struct SaveDialogSeen {
    QString proposedName;
    QString directory;
};

// Runs ask on a thread of its own (a link thread waiting for the user) and answers the save
// dialog that the window shows meanwhile on this, the GUI, thread.
SaveDialogSeen AnswerSaveDialog(const std::function<void()>& ask, const QString& answer) {
    SaveDialogSeen seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        poll.stop();
        seen.directory = dialog->directory().absolutePath();
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        seen.proposedName = name != nullptr ? name->text() : "<no name field>";
        if (answer.isEmpty()) {
            dialog->reject();
            return;
        }
        name->setText(answer);
        static_cast<QDialog*>(dialog)->accept();
    });
    poll.start(50);
    std::atomic<bool> answered{false};
    std::thread linkThread([&] {
        ask();
        answered = true;
    });
    bool done = QTest::qWaitFor([&] { return answered.load(); }, kWaitMs);
    if (!done) {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
        }
    }
    linkThread.join();
    EXPECT_TRUE(done) << "the save question was not answered";
    return seen;
}

class UIQtShareTest : public FakeServiceWindowSuite {
protected:
    void SetUp() override {
        Screen();
        StartWindow("共享");
        if (HasFatalFailure()) {
            return;
        }
        m_drop = std::make_unique<Dropper>(m_window.get());
        ASSERT_FALSE(m_dir.path().empty());
    }

    // Journal lines that begin with prefix.
    std::vector<std::string> Calls(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : m_service->Journal()) {
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The end of a transfer, as the desktop service reports it from a link thread.
    void ReportResult(int result, const std::string& description) {
        UIProxy* proxy = m_window->Proxy();
        std::thread([&] { proxy->UIUpdateShareResult(result, description); }).join();
    }

    bool WaitForTip(const char* text) {
        return QTest::qWaitFor(
            [&] { return VisibleTip(m_window.get()) == QString::fromUtf8(text); }, kWaitMs);
    }

    TempDir m_dir;
    std::unique_ptr<Dropper> m_drop;
};

TEST_F(UIQtShareTest, TenFilesAreRefusedAtTheDropForOneSecondAndNothingIsAsked) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        paths.push_back(MakeFile(m_dir, "p" + std::to_string(i) + ".png", 10));
    }
    std::unique_ptr<QMimeData> data = FileDrag(paths);
    EXPECT_TRUE(m_drop->Enter(*data));  // taken, so that the drop can say why not
    m_drop->Drop(*data);
    EXPECT_TRUE(WaitForTip("暂不支持一次超过9个文件"));
    QTest::qWait(300);
    Shot("share-tip");
    EXPECT_TRUE(Calls("CheckSupportShareFile").empty());
    EXPECT_TRUE(Calls("ShareFilesToGuest").empty());
    EXPECT_FALSE(ProgressDialog(m_window.get())->isVisible());
    // The tip goes by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return VisibleTip(m_window.get()).isEmpty(); }, 3000));
}

TEST_F(UIQtShareTest, EachRefusedFileDragShowsItsReasonAtTheDrop) {
    std::string picture = MakeFile(m_dir, "a.png", 100);
    std::string text = MakeFile(m_dir, "notes.txt", 100);
    std::string folder = m_dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> files;
        const char* tip;
    };
    const Case cases[] = {
        {{folder}, "文件格式不支持"},
        {{MakeFile(m_dir, "empty.png", 0)}, "暂不支持发送空文件"},
        {{MakeFile(m_dir, "over.png", kLimit + 1)}, "暂不支持发送超过1G大小文件"},
        {{picture, text, MakeFile(m_dir, "b.png", 100)}, "暂不支持非图片类型多文件"},
        {{picture, MakeFile(m_dir, "hollow.png", 0)}, "暂不支持发送空文件"},
        {{picture, MakeFile(m_dir, "huge.jpg", kLimit + 1)}, "暂不支持发送超过1G大小文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip);
        std::unique_ptr<QMimeData> data = FileDrag(c.files);
        EXPECT_TRUE(m_drop->Enter(*data));
        m_drop->Drop(*data);
        EXPECT_TRUE(WaitForTip(c.tip)) << VisibleTip(m_window.get()).toStdString();
        m_window->FailureToast()->Close(0);
    }
    EXPECT_TRUE(Calls("CheckSupportShareFile").empty());
    EXPECT_TRUE(Calls("ShareFilesToGuest").empty());
}

TEST_F(UIQtShareTest, AFileOfExactlyTheLimitIsOfferedAndTheApplicationDecides) {
    std::string limit = MakeFile(m_dir, "limit.png", kLimit);
    std::unique_ptr<QMimeData> data = FileDrag({limit});
    EXPECT_TRUE(m_drop->Enter(*data));
    EXPECT_EQ(Calls("CheckSupportShareFile"),
              std::vector<std::string>{"CheckSupportShareFile image/png 1"});
    m_drop->Drop(*data);
    EXPECT_EQ(Calls("ShareFilesToGuest"),
              std::vector<std::string>{"ShareFilesToGuest " + limit + "|image/png|1048576000"});

    // The application refuses: the drag is not taken and nothing is said.
    m_service->shareCheckResult = 1;
    EXPECT_FALSE(m_drop->Enter(*data));
    EXPECT_TRUE(VisibleTip(m_window.get()).isEmpty());
}

TEST_F(UIQtShareTest, ThreePicturesGoInOneAnnouncementInDropOrderWithTheirProgress) {
    std::vector<std::string> paths = {MakeFile(m_dir, "c.png", 3), MakeFile(m_dir, "a.jpg", 1),
                                      MakeFile(m_dir, "b.gif", 2)};
    std::unique_ptr<QMimeData> data = FileDrag(paths);
    ASSERT_TRUE(m_drop->Enter(*data));
    EXPECT_EQ(Calls("CheckSupportShareFile"),
              std::vector<std::string>{"CheckSupportShareFile image/gif 3"});
    m_drop->Drop(*data);
    EXPECT_EQ(Calls("ShareFilesToGuest"),
              std::vector<std::string>{"ShareFilesToGuest " + paths[0] + "|image/png|3 " +
                                       paths[1] + "|image/jpeg|1 " + paths[2] + "|image/gif|2"});
    QProgressDialog* progress = ProgressDialog(m_window.get());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(m_window->ProgressToast()->GetContext(), paths[0]);

    // The desktop service reports from its link thread.
    std::thread([&] { m_window->Proxy()->UIUpdateProgress(40); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress->value() == 40; }, kWaitMs));
    Shot("share-progress");
    ReportResult(0, "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !progress->isVisible(); }, kWaitMs));
    EXPECT_TRUE(VisibleTip(m_window.get()).isEmpty());
}

TEST_F(UIQtShareTest, TextIsSharedAsTextAndAFailedHandOverSaysSo) {
    std::unique_ptr<QMimeData> text = TextDrag(QString::fromUtf8("你好 world"));
    ASSERT_TRUE(m_drop->Enter(*text));
    EXPECT_TRUE(m_service->Has("CheckSupportShareFile text/plain 1"));
    m_drop->Drop(*text);
    EXPECT_TRUE(m_service->Has("ShareContextToGuest 你好 world"));
    EXPECT_FALSE(ProgressDialog(m_window.get())->isVisible());

    m_service->shareResult = -1;
    std::unique_ptr<QMimeData> files = FileDrag({MakeFile(m_dir, "x.png", 5)});
    ASSERT_TRUE(m_drop->Enter(*files));
    m_drop->Drop(*files);
    EXPECT_TRUE(WaitForTip("传输失败"));
    EXPECT_FALSE(ProgressDialog(m_window.get())->isVisible());
}

TEST_F(UIQtShareTest, AfterTheUserCancelsTheEndingFailureShowsNoTipButTheNextOneDoes) {
    std::string path = MakeFile(m_dir, "movie.png", 50);
    std::unique_ptr<QMimeData> data = FileDrag({path});
    ASSERT_TRUE(m_drop->Enter(*data));
    m_drop->Drop(*data);
    QProgressDialog* progress = ProgressDialog(m_window.get());
    ASSERT_TRUE(progress->isVisible());
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_EQ(Calls("CancelShareFile"), std::vector<std::string>{"CancelShareFile " + path});

    ReportResult(-1, "传输中断");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !progress->isVisible(); }, kWaitMs));
    QTest::qWait(200);
    EXPECT_TRUE(VisibleTip(m_window.get()).isEmpty());

    // The next transfer's failure is shown again.
    m_drop->Enter(*data);
    m_drop->Drop(*data);
    ASSERT_TRUE(progress->isVisible());
    ReportResult(-1, "传输中断");
    EXPECT_TRUE(WaitForTip("传输中断"));
}

TEST_F(UIQtShareTest, TheSaveDialogProposesOnlyTheLastPartOfTheNameAndReturnsTheUsersChoice) {
    std::string target = m_dir / "saved.png";
    std::string answer = "unanswered";
    std::string name = "../../x/evil.png";
    SaveDialogSeen seen =
        AnswerSaveDialog([&] { m_window->Proxy()->UIGetUserSavePath(&name, &answer); },
                         QString::fromStdString(target));
    EXPECT_EQ(seen.proposedName.toStdString(), "evil.png");
    EXPECT_EQ(seen.directory, QDir::currentPath());
    EXPECT_EQ(answer, target);
    // The incoming file's progress shows under the chosen path.
    EXPECT_TRUE(ProgressDialog(m_window.get())->isVisible());
    EXPECT_EQ(m_window->ProgressToast()->GetContext(), target);
    ReportResult(0, "");

    // No choice: an empty answer, and the failure that ends the transfer shows no tip.
    name = "report.pdf";
    seen = AnswerSaveDialog([&] { m_window->Proxy()->UIGetUserSavePath(&name, &answer); }, "");
    EXPECT_EQ(seen.proposedName.toStdString(), "report.pdf");
    EXPECT_EQ(answer, "");
    ReportResult(-1, "传输失败");
    QTest::qWait(300);
    EXPECT_TRUE(VisibleTip(m_window.get()).isEmpty());
}

TEST(UIQtSaveName, OnlyTheLastPathComponentIsProposed) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", "photo.jpg"}, {"../../x/evil.png", "evil.png"},
        {"/etc/passwd", "passwd"},  {"dir/", "download"},
        {"", "download"},           {".", "download"},
        {"..", "download"},         {"a/..", "download"},
        {"..hidden", "..hidden"},   {"名字.txt", "名字.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UIQt::SaveNameFor(c.first), c.second) << c.first;
    }
}

// The same window over the real service object: the desktop service's test server answers the
// share check and journals the hand-over; the save question comes over the window protocol.
class UIQtShareLinkTest : public ServiceWindowSuite {
protected:
    UIQtShareLinkTest() : ServiceWindowSuite(false) {}

    void SetUp() override {
        Screen();
        ServiceWindowSuite::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(StartWindow(), 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        m_drop = std::make_unique<Dropper>(m_window.get());
    }

    std::vector<std::string> QuorvaCalls(QuorvaMethod method) {
        std::vector<std::string> lines;
        std::string prefix = std::string("quorva ") + QUORVA_METHODS[method].name + " ";
        for (const std::string& line : m_quorva->Journal()) {
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    TempDir m_dir;
    std::unique_ptr<Dropper> m_drop;
};

TEST_F(UIQtShareLinkTest, ThreePicturesReachTheDesktopServiceInOneCall) {
    ASSERT_TRUE(m_quorva->SetRules({"quorva CheckSupportShareFile code 0"}));
    std::vector<std::string> paths = {MakeFile(m_dir, "1.png", 7), MakeFile(m_dir, "2.png", 8),
                                      MakeFile(m_dir, "3.png", 9)};
    std::unique_ptr<QMimeData> data = FileDrag(paths);
    ASSERT_TRUE(m_drop->Enter(*data));
    m_drop->Drop(*data);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QuorvaCalls(QUORVA_SHARE_FILES_TO_GUEST).empty(); },
                                kWaitMs));
    std::vector<std::string> calls = QuorvaCalls(QUORVA_SHARE_FILES_TO_GUEST);
    ASSERT_EQ(calls.size(), 1u);
    size_t first = calls[0].find(paths[0]);
    size_t second = calls[0].find(paths[1]);
    size_t third = calls[0].find(paths[2]);
    EXPECT_NE(first, std::string::npos) << calls[0];
    EXPECT_LT(first, second) << calls[0];
    EXPECT_LT(second, third) << calls[0];
    EXPECT_NE(calls[0].find("\"42\""), std::string::npos) << calls[0];
    std::vector<std::string> checks = QuorvaCalls(QUORVA_CHECK_SUPPORT_SHARE_FILE);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_NE(checks[0].find("image/png"), std::string::npos) << checks[0];
    EXPECT_EQ(m_window->ProgressToast()->GetContext(), paths[0]);
}

// A desktop service that is slow to answer cannot hold the window: the drag is refused once the
// wait is over, and a second drag meanwhile is refused at once.
TEST_F(UIQtShareLinkTest, AnUnansweredShareCheckRefusesTheDragAfterABoundedWait) {
    ASSERT_TRUE(m_quorva->SetRules({"quorva CheckSupportShareFile delay 4000"}));
    std::unique_ptr<QMimeData> data = FileDrag({MakeFile(m_dir, "slow.png", 7)});
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(m_drop->Enter(*data));
    qint64 waited = timer.elapsed();
    EXPECT_GE(waited, ApplicationInstance::kShareCheckWaitMs - 50);
    EXPECT_LT(waited, ApplicationInstance::kShareCheckWaitMs + 1500);
    timer.restart();
    EXPECT_FALSE(m_drop->Enter(*data));
    EXPECT_LT(timer.elapsed(), 500);
    // The window closes while the check still waits.
    timer.restart();
    m_window.reset();
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST_F(UIQtShareLinkTest, TheSaveQuestionOverTheWindowProtocolWaitsForTheUser) {
    // The window asks only for its own desktop service: the test server, through its relay.
    std::unique_ptr<IApplicationInstance> windowManager = m_quorva->WindowManager("window7");
    ASSERT_TRUE(windowManager);
    std::string target = m_dir / "from-android.png";
    std::string answer = "unanswered";
    SaveDialogSeen seen =
        AnswerSaveDialog([&] { answer = windowManager->GetUserSavePath("../../x/evil.png"); },
                         QString::fromStdString(target));
    EXPECT_EQ(seen.proposedName.toStdString(), "evil.png");
    EXPECT_EQ(answer, target);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
