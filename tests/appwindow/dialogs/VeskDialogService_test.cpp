/*
 * Tests VeskDialogService, the frameless dialog driven by VeskDialogClient's signals. After
 * client->Connect(dialog), each client signal reaches one slot of the service, and the dialog's
 * layout exists. The tests emit signals and then inspect the children the dialog built: labels
 * other than the title, enabled buttons other than the close button, progress bars, and the rows
 * of "contentLayout". Pictures go to a temporary directory. Return values, log records, pixels and
 * mouse events show what each command did. Connecting a second time must neither rebuild the
 * dialog nor duplicate any wiring.
 */
#include "appwindow/dialogs/VeskDialogService.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <fstream>
#include <memory>
#include <string>

#include "appwindow/dialogs/VeskDialogClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace {

using Vesk::VeskDialogClient;
using Vesk::VeskDialogService;

// Every command of the dialog, as the client's signals name them.
const char* const kSignals[] = {
    SIGNAL(SetSize(uint32_t, uint32_t)),
    SIGNAL(SetPosition(uint32_t, uint32_t)),
    SIGNAL(SetTitle(std::string)),
    SIGNAL(SetBackground(uint32_t, uint32_t, uint32_t)),
    SIGNAL(SetBackground(std::string)),
    SIGNAL(SetButtonSize(uint32_t, uint32_t)),
    SIGNAL(AddButton(std::string, std::function<void()>, uint32_t)),
    SIGNAL(AddProgressBar(uint32_t, uint32_t, uint32_t)),
    SIGNAL(SetProgressValue(uint32_t)),
    SIGNAL(SetFontSize(uint32_t)),
    SIGNAL(AddContent(std::string)),
    SIGNAL(UpdateContent(std::string)),
    SIGNAL(ClearAll()),
    SIGNAL(Hide()),
    SIGNAL(Show()),
    SIGNAL(Close()),
    SIGNAL(SetIcon(std::string)),
};

// A client that can tell how many receivers each of its signals has.
class CountingClient : public VeskDialogClient {
public:
    // QObject::receivers is protected, so this subclass exposes it. Its argument is a SIGNAL()
    // string, such as those in kSignals.
    int Receivers(const char* signal) const { return receivers(signal); }
};

// A two-frame 4x4 animated GIF (red, then blue).
const unsigned char kGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x04, 0x00, 0x04, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45,
    0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00,
    0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x02, 0x04, 0x84, 0x8f, 0x09, 0x05, 0x00, 0x21,
    0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00,
    0x80, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x04, 0x84, 0x8f, 0x09, 0x05, 0x00, 0x3b,
};

// Each test gets a fresh dialog and a client already connected to it, plus a temporary directory
// for picture files.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vesk::test::QtApp();
        m_dialog.reset(new VeskDialogService);
        m_client.reset(new CountingClient);
        m_client->Connect(m_dialog.get());
    }

    QVBoxLayout* Content() { return m_dialog->findChild<QVBoxLayout*>("contentLayout"); }
    // Every label except the title, including those that show a picture or an animation. The tests
    // index the list as if it were in the order the lines were added.
    QList<QLabel*> Lines() {
        QList<QLabel*> lines;
        for (QLabel* label : m_dialog->findChildren<QLabel*>()) {
            if (label->objectName() != "titleLabel") {
                lines << label;
            }
        }
        return lines;
    }
    // Disabled buttons and the close button are left out, so only buttons added by AddButton are
    // counted.
    QList<QPushButton*> Buttons() {
        QList<QPushButton*> buttons;
        for (QPushButton* button : m_dialog->findChildren<QPushButton*>()) {
            if (button->isEnabled() && button->objectName() != "closeButton") {
                buttons << button;
            }
        }
        return buttons;
    }
    // Writes a solid-colour picture of the given size, overwriting any earlier one at the same
    // path. The result of save is not checked; a test that uses the picture shows whether it
    // loaded.
    std::string WritePng(int width, int height) {
        std::string path = m_dir / "picture.png";
        QImage image(width, height, QImage::Format_RGBA8888);
        image.fill(QColor(10, 120, 200));
        image.save(QString::fromStdString(path));
        return path;
    }
    std::string WriteGif() {
        std::string path = m_dir / "anim.gif";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(kGif), sizeof(kGif));
        return path;
    }

    Vesk::test::TempDir m_dir;
    std::unique_ptr<VeskDialogService> m_dialog;
    std::unique_ptr<CountingClient> m_client;
};

// The order of the commands in both meta-objects is part of the two classes' interface.
TEST(DialogClient, MetaObjectOrderOfCommands) {
    // methodOffset skips the methods inherited from the base classes, so each list holds only the
    // class's own signals or slots in declaration order. The service list also contains its two
    // click handlers.
    auto names = [](const QMetaObject& meta) {
        QStringList list;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            list << QString(meta.method(i).methodSignature());
        }
        return list;
    };
    EXPECT_EQ(names(VeskDialogClient::staticMetaObject),
              QStringList({"SetSize(uint32_t,uint32_t)", "SetPosition(uint32_t,uint32_t)",
                           "SetTitle(std::string)", "SetBackground(uint32_t,uint32_t,uint32_t)",
                           "SetBackground(std::string)", "SetButtonSize(uint32_t,uint32_t)",
                           "AddButton(std::string,std::function<void()>,uint32_t)",
                           "AddProgressBar(uint32_t,uint32_t,uint32_t)",
                           "SetProgressValue(uint32_t)", "SetFontSize(uint32_t)",
                           "AddContent(std::string)", "UpdateContent(std::string)", "ClearAll()",
                           "Hide()", "Show()", "Close()", "SetIcon(std::string)"}));
    EXPECT_EQ(
        names(VeskDialogService::staticMetaObject),
        QStringList(
            {"SetBackground(uint32_t,uint32_t,uint32_t)", "SetBackground(std::string)",
             "SetSize(uint32_t,uint32_t)", "AddButton(std::string,std::function<void()>,uint32_t)",
             "AddProgressBar(uint32_t,uint32_t,uint32_t)", "SetProgressValue(uint32_t)",
             "AddContent(std::string)", "UpdateContent(std::string)", "SetTitle(std::string)",
             "SetPosition(uint32_t,uint32_t)", "SetFontSize(uint32_t)",
             "SetButtonSize(uint32_t,uint32_t)", "Hide()", "Show()", "Close()",
             "OnTitleBarClicked()", "OnButtonClicked()", "ClearAll()", "SetIcon(std::string)"}));
}

TEST(DialogClient, BeforeConnectSignalsReachNothing) {
    Vesk::test::QtApp();
    VeskDialogService dialog;
    VeskDialogClient client;
    // With no receiver, emitting a signal that has a return type gives a default value, here 0.
    // The empty result of findChild shows that the content layout does not exist before Connect.
    EXPECT_EQ(emit client.SetBackground(std::string("/nonexistent.png")), 0);
    EXPECT_EQ(emit client.SetBackground(1, 2, 3), 0);
    emit client.Show();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.findChild<QVBoxLayout*>("contentLayout"), nullptr);
}

TEST_F(DialogTest, ConnectWiresEveryCommandOnceAndOnlyOnce) {
    for (const char* signal : kSignals) {
        // SIGNAL() puts a one-character code before the signature, so signal + 1 prints the
        // signature alone.
        EXPECT_EQ(m_client->Receivers(signal), 1) << signal + 1;
    }
    emit m_client->SetTitle("关于");
    QWidget* central = m_dialog->centralWidget();
    Vesk::Logger::Instance().SetLevel(Vesk::kDebug);
    Vesk::test::ResetBacklog();
    // A second Connect only logs "dialog client is connected". The receiver counts stay at 1, the
    // same central widget remains, and the title set earlier survives, which a rebuild would have
    // reset.
    m_client->Connect(m_dialog.get());
    EXPECT_TRUE(Vesk::test::BacklogHas("dialog client is connected"));
    Vesk::Logger::Instance().SetLevel(Vesk::kInfo);
    for (const char* signal : kSignals) {
        EXPECT_EQ(m_client->Receivers(signal), 1) << signal + 1;
    }
    EXPECT_EQ(m_dialog->centralWidget(), central);
    EXPECT_EQ(m_dialog->findChild<QLabel*>("titleLabel")->text(), QString("关于"));
}

TEST_F(DialogTest, InitBuildsAFramelessCentredDialog) {
    EXPECT_EQ(m_dialog->windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    EXPECT_EQ(m_dialog->size(), QSize(480, 300));
    QSize screen = QApplication::primaryScreen()->size();
    // The dialog is centred on the primary screen. For example, on a 1920x1080 screen it sits at
    // ((1920-480)/2, (1080-300)/2) = (720, 390).
    EXPECT_EQ(m_dialog->pos(), QPoint((screen.width() - 480) / 2, (screen.height() - 300) / 2));
    // The title row is the first row of the content.
    ASSERT_EQ(Content()->count(), 1);
    QLayout* title = Content()->itemAt(0)->layout();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->count(), 3);
    EXPECT_EQ(title->itemAt(2)->widget(), m_dialog->findChild<QPushButton*>("closeButton"));
    // Its style sheet draws a one-pixel grey frame round the white inside.
    QImage shot = m_dialog->grab().toImage();
    for (QPoint edge : {QPoint(0, 150), QPoint(479, 150), QPoint(240, 299)}) {
        EXPECT_EQ(shot.pixelColor(edge), QColor(213, 213, 213)) << edge.x() << "," << edge.y();
    }
    EXPECT_EQ(shot.pixelColor(1, 150), QColor(Qt::white));
}

TEST_F(DialogTest, ContentPrefixesChoosePictureAnimationOrText) {
    std::string png = WritePng(30, 20);
    std::string gif = WriteGif();
    emit m_client->SetFontSize(14);
    emit m_client->AddContent("image:" + png);
    emit m_client->AddContent("gif:" + gif);
    // The prefixes are case-sensitive. "image:" gives a picture and "gif:" gives a running
    // animation, while "Image:" and "GIF:" are shown as plain text, path included.
    emit m_client->AddContent("Image:" + png);
    emit m_client->AddContent("GIF:" + gif);
    emit m_client->AddContent("软件版本：1.0");
    QList<QLabel*> lines = Lines();
    ASSERT_EQ(lines.size(), 5);

    EXPECT_EQ(lines[0]->pixmap(Qt::ReturnByValue).size(), QSize(30, 20));
    EXPECT_TRUE(lines[0]->text().isEmpty());

    ASSERT_NE(lines[1]->movie(), nullptr);
    EXPECT_EQ(lines[1]->movie()->frameCount(), 2);
    EXPECT_EQ(lines[1]->movie()->state(), QMovie::Running);

    EXPECT_EQ(lines[2]->text(), QString::fromStdString("Image:" + png));
    EXPECT_EQ(lines[3]->text(), QString::fromStdString("GIF:" + gif));
    EXPECT_EQ(lines[4]->text(), QString("软件版本："
                                        "1.0"));
    // The font size set before AddContent applies to the text lines added after it.
    EXPECT_EQ(lines[4]->font().pointSize(), 14);

    // An unreadable picture still adds its (empty) line.
    emit m_client->AddContent("image:" + (m_dir / "missing.png"));
    // A picture that fails to load still adds a label, so the count goes from 5 to 6.
    EXPECT_EQ(Lines().size(), 6);
}

TEST_F(DialogTest, BackgroundPictureMustLoad) {
    Vesk::test::ResetBacklog();
    // The picture form of SetBackground returns -1 and logs when the file does not load, and 0
    // once it loads.
    EXPECT_EQ(emit m_client->SetBackground(m_dir / "missing.png"), -1);
    EXPECT_TRUE(Vesk::test::BacklogHas("backgroud image path is invalid"));
    EXPECT_EQ(emit m_client->SetBackground(WritePng(8, 8)), 0);
    EXPECT_EQ(emit m_client->SetBackground(10, 20, 300), 0);
    // A colour component above 255 ends up as 255: (10, 20, 300) gives (10, 20, 255).
    EXPECT_EQ(m_dialog->palette().color(m_dialog->backgroundRole()), QColor(10, 20, 255));
}

TEST_F(DialogTest, ButtonsRunTheirCallbacks) {
    int clicks = 0;
    // SetButtonSize is given before AddButton, and the buttons added afterwards take that size.
    emit m_client->SetButtonSize(100, 30);
    emit m_client->AddButton(
        "确定", [&] { ++clicks; }, 10);
    // A button with an empty callback can be clicked without effect, so clicks counts only the
    // first button.
    emit m_client->AddButton("无操作", std::function<void()>(), 10);
    QList<QPushButton*> buttons = Buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->size(), QSize(100, 30));
    buttons[0]->click();
    buttons[1]->click();
    EXPECT_EQ(clicks, 1);
}

TEST_F(DialogTest, ProgressValueGoesToTheFirstBar) {
    emit m_client->AddProgressBar(5, 200, 20);
    emit m_client->AddProgressBar(7, 200, 20);
    // The value goes only to the first bar created. The second bar keeps the 7 it was added with.
    emit m_client->SetProgressValue(60);
    QList<QProgressBar*> bars = m_dialog->findChildren<QProgressBar*>();
    ASSERT_EQ(bars.size(), 2);
    EXPECT_EQ(bars[0]->value(), 60);
    EXPECT_EQ(bars[1]->value(), 7);
}

TEST_F(DialogTest, UpdateContentReplacesLinesAndKeepsTheRest) {
    emit m_client->AddContent("一");
    emit m_client->AddButton(
        "确定", [] {}, 0);
    emit m_client->AddProgressBar(0, 100, 10);
    emit m_client->AddContent("二");
    // UpdateContent removes every text line, both "一" and "二", and adds the new one. The button
    // row and the progress bar stay.
    emit m_client->UpdateContent("三");
    QList<QLabel*> lines = Lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->text(), QString("三"));
    EXPECT_EQ(Buttons().size(), 1);
    EXPECT_EQ(m_dialog->findChildren<QProgressBar*>().size(), 1);
    // title row, button row, progress bar, the new line
    ASSERT_EQ(Content()->count(), 4);
    // The new line goes last in the layout, after the items that were kept.
    EXPECT_EQ(Content()->itemAt(3)->widget(), lines[0]);
}

TEST_F(DialogTest, ClearAllKeepsTheTitleRowAndANewButtonRowFollowsIt) {
    emit m_client->SetTitle("关于");
    emit m_client->AddContent("一");
    emit m_client->AddButton(
        "确定", [] {}, 0);
    emit m_client->AddProgressBar(0, 100, 10);
    // ClearAll removes lines, buttons and bars, but it keeps the title row and the title's text.
    emit m_client->ClearAll();
    EXPECT_TRUE(Lines().isEmpty());
    EXPECT_TRUE(Buttons().isEmpty());
    EXPECT_TRUE(m_dialog->findChildren<QProgressBar*>().isEmpty());
    ASSERT_EQ(Content()->count(), 1);
    EXPECT_EQ(m_dialog->findChild<QLabel*>("titleLabel")->text(), QString("关于"));

    // The button row was removed by ClearAll, so the next AddButton makes a new row right after
    // the title row, at index 1.
    emit m_client->AddButton(
        "再来", [] {}, 0);
    ASSERT_EQ(Content()->count(), 2);
    QLayout* row = Content()->itemAt(1)->layout();
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(Buttons().size(), 1);
    EXPECT_GE(row->indexOf(Buttons()[0]), 0);
}

TEST_F(DialogTest, LeftButtonDragsTheDialog) {
    emit m_client->SetPosition(100, 100);
    emit m_client->Show();
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button,
                    Qt::MouseButtons held) {
        // The local position is derived from the global one and the dialog's current position, as
        // a real event at that screen point would carry.
        QMouseEvent event(type, QPointF(global - m_dialog->pos()), QPointF(global), button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(m_dialog.get(), &event);
    };
    // A right-button press and move leave the dialog at (100,100).
    send(QEvent::MouseButtonPress, QPoint(150, 110), Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, QPoint(180, 130), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(m_dialog->pos(), QPoint(100, 100));
    send(QEvent::MouseButtonRelease, QPoint(180, 130), Qt::RightButton, Qt::NoButton);

    send(QEvent::MouseButtonPress, QPoint(150, 110), Qt::LeftButton, Qt::LeftButton);
    // After a left press at (150,110), a move to (180,130) shifts the dialog by (30,20), from
    // (100,100) to (130,120). Once the button is released, moves no longer drag it.
    send(QEvent::MouseMove, QPoint(180, 130), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_dialog->pos(), QPoint(130, 120));
    send(QEvent::MouseButtonRelease, QPoint(180, 130), Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseMove, QPoint(250, 250), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(m_dialog->pos(), QPoint(130, 120));
}

TEST_F(DialogTest, CloseButtonHidesTheDialog) {
    emit m_client->Show();
    ASSERT_TRUE(m_dialog->isVisible());
    // The close button only hides the dialog, so Show brings it back. The Close signal hides it in
    // the same way.
    m_dialog->findChild<QPushButton*>("closeButton")->click();
    EXPECT_FALSE(m_dialog->isVisible());
    emit m_client->Show();
    EXPECT_TRUE(m_dialog->isVisible());
    emit m_client->Close();
    EXPECT_FALSE(m_dialog->isVisible());
}

TEST_F(DialogTest, AboutDialogAsTheWindowBuildsIt) {
    emit m_client->SetSize(600, 400);
    emit m_client->SetTitle("关于");
    emit m_client->SetFontSize(14);
    emit m_client->AddContent("测试应用");
    emit m_client->AddContent("软件版本：1.2.3");
    emit m_client->AddContent("安卓版本：V0.0");
    emit m_client->AddContent("环境版本：V0.0");
    // A resource path is used for the icon; the non-null window icon shows it was found.
    emit m_client->SetIcon(":./image/button/about.png");
    emit m_client->Show();
    EXPECT_EQ(m_dialog->size(), QSize(600, 400));
    EXPECT_FALSE(m_dialog->windowIcon().isNull());
    Vesk::test::SaveShot(*m_dialog, "about");
}

}  // namespace
