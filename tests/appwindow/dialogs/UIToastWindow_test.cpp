/*
 * Tests UIToastWindow's three forms: a tips box made from a text, a progress dialog made from a
 * title, a label, a cancel text and a maximum, and a message box made from a title, a message and
 * a third argument. Each test makes the toast under a shown parent and finds the Qt widgets it
 * creates by object name. It then checks their size, flags, mask, text, progress value and
 * visibility, and the log records collected through LogCapture's backlog. The message-box test
 * relies on Show running a modal loop, so a timer has to answer the box.
 */
#include "appwindow/dialogs/UIToastWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <memory>
#include <string>

#include "appwindow/dialogs/TipsWindow.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtApp.h"

namespace {

using Vesk::TipsWindow;
using Vesk::UIToastWindow;

// The forms as the main window makes them, inside a parent that lets the test find them.
class ToastTest : public ::testing::Test {
protected:
    // QtApp runs before any widget is made. The parent is shown so that the visibility checks on
    // it and on the toasts' windows reflect a real window.
    void SetUp() override {
        Vesk::test::QtApp();
        m_parent.reset(new QWidget);
        m_parent->resize(540, 1040);
        m_parent->show();
    }

    std::unique_ptr<UIToastWindow> MakeProgress() {
        return std::make_unique<UIToastWindow>("文件共享", "传输中...", "取消", 100,
                                               m_parent.get());
    }
    std::unique_ptr<UIToastWindow> MakeTips() {
        return std::make_unique<UIToastWindow>("传输失败", m_parent.get());
    }
    // Each lookup depends on the object name UIToastWindow gives its widget ("toastProgress",
    // "TipsWindow", and "label" inside the tips). If UIToastWindow renames one of them, the lookup
    // returns null and the test dereferences it.
    QProgressDialog* Progress() { return m_parent->findChild<QProgressDialog*>("toastProgress"); }
    TipsWindow* Tips() { return m_parent->findChild<TipsWindow*>("TipsWindow"); }
    QString TipsText() { return Tips()->findChild<QLabel*>("label")->text(); }
    // The first push button found under the progress dialog, taken as its cancel button. It is
    // null when the dialog has none, which is why the tests assert on it before clicking.
    QPushButton* CancelButton() { return Progress()->findChild<QPushButton*>(); }

    std::unique_ptr<QWidget> m_parent;
};

TEST_F(ToastTest, TipsWindowIsARoundedFramelessBox) {
    auto toast = MakeTips();
    TipsWindow* tips = Tips();
    ASSERT_NE(tips, nullptr);
    EXPECT_EQ(tips->size(), QSize(200, 100));
    // Masking with ~Qt::WindowType_Mask removes the window-type bits, so only the hint flags are
    // compared; the type is checked separately on the next line.
    EXPECT_EQ(tips->windowFlags() & ~Qt::WindowType_Mask,
              Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    EXPECT_EQ(tips->windowType(), Qt::Tool);
    EXPECT_EQ(tips->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(TipsText(), QString("传输失败"));
    // The mask rounds the corners. On the 200x100 box, (0,0) and (199,99) fall outside it, while
    // the centre (100,50) and (8,0), eight pixels along the top edge, fall inside.
    QRegion shape = tips->mask();
    EXPECT_FALSE(shape.contains(QPoint(0, 0)));
    EXPECT_FALSE(shape.contains(QPoint(199, 99)));
    EXPECT_TRUE(shape.contains(QPoint(100, 50)));
    EXPECT_TRUE(shape.contains(QPoint(8, 0)));
    toast->Show();
    Vesk::test::SaveShot(*tips, "tips");
}

TEST_F(ToastTest, TextOfAtMostSixtyFourBytesIsTaken) {
    // 21 three-byte characters and one ASCII byte: 64 bytes, 22 characters.
    std::string fits;
    for (int i = 0; i < 21; ++i) {
        fits += "传";
    }
    fits += "a";
    ASSERT_EQ(fits.size(), 64u);
    std::string tooLong = fits + "b";

    auto tips = MakeTips();
    auto progress = MakeProgress();
    std::function<QString()> readers[] = {[&] { return TipsText(); },
                                          [&] { return Progress()->labelText(); }};
    UIToastWindow* toasts[] = {tips.get(), progress.get()};
    // The same rule is checked on both forms: the tips label and the progress label. The backlog
    // is reset on each pass, so the len:65 record found must come from that toast. The rejected
    // 65-byte text leaves the previous 64-byte text in place.
    for (int i = 0; i < 2; ++i) {
        Vesk::test::ResetBacklog();
        toasts[i]->SetText(fits);
        EXPECT_EQ(readers[i](), QString::fromStdString(fits));
        toasts[i]->SetText(tooLong);
        EXPECT_EQ(readers[i](), QString::fromStdString(fits));
        EXPECT_TRUE(Vesk::test::BacklogHas("context len is to long, len:65"));
    }
}

TEST_F(ToastTest, MoveCenterToRefusesANegativeCorner) {
    Vesk::Logger::Instance().SetLevel(Vesk::kDebug);
    auto toast = MakeTips();
    struct {
        int x, y;
        QPoint expected;
        const char* record;
    } cases[] = {
        {400, 300, QPoint(300, 250), nullptr},
        {100, 50, QPoint(0, 0), nullptr},
        {100, 40, QPoint(0, 0), "pointX or pointY errno, 0 -10"},
        {99, 60, QPoint(0, 0), "pointX or pointY errno, -1 10"},
    };
    // The expected position is the point minus half of 200x100: for example, (400,300) gives
    // (300,250). The case (100,50) gives exactly (0,0) and is accepted. The last two cases would
    // give y = -10 and x = -1, so they are refused with a record, and the window stays at the
    // (0,0) set by the case before. EXPECT rather than ASSERT keeps the level reset after the loop
    // reachable.
    for (const auto& c : cases) {
        Vesk::test::ResetBacklog();
        toast->MoveCenterTo(c.x, c.y);
        EXPECT_EQ(Tips()->pos(), c.expected) << c.x << "," << c.y;
        EXPECT_EQ(Vesk::test::BacklogHas("pointX or pointY errno"), c.record != nullptr);
        if (c.record != nullptr) {
            EXPECT_TRUE(Vesk::test::BacklogHas(c.record)) << c.record;
        }
    }
    Vesk::Logger::Instance().SetLevel(Vesk::kInfo);
}

TEST_F(ToastTest, ProgressMovesOnlyWhileShown) {
    auto toast = MakeProgress();
    // Before the first Show the progress toast reports itself canceled with value 1, and
    // UpdateProgress is ignored. Show clears the canceled state, and Cancel hides the dialog, sets
    // the value to 0 and stops later updates again.
    EXPECT_TRUE(toast->IsCanceled());
    EXPECT_EQ(toast->GetMaximum(), 100);
    EXPECT_EQ(toast->GetValue(), 1);
    toast->UpdateProgress(50);
    EXPECT_EQ(toast->GetValue(), 1);
    toast->Show();
    EXPECT_FALSE(toast->IsCanceled());
    toast->UpdateProgress(50);
    EXPECT_EQ(toast->GetValue(), 50);
    Vesk::test::SaveShot(*Progress(), "progress");
    toast->Cancel();
    EXPECT_TRUE(toast->IsCanceled());
    EXPECT_FALSE(Progress()->isVisible());
    EXPECT_EQ(toast->GetValue(), 0);
    toast->UpdateProgress(70);
    EXPECT_EQ(toast->GetValue(), 0);
}

TEST_F(ToastTest, UserCancelIsReportedOncePerShow) {
    auto toast = MakeProgress();
    QSignalSpy spy(toast.get(), SIGNAL(Canceled()));
    // A Cancel before Show emits nothing. Only the first user click after each Show emits
    // Canceled; the second click finds the toast already canceled. A cancel made by the program
    // also disarms the click that follows it.
    toast->Cancel();
    toast->Show();
    ASSERT_NE(CancelButton(), nullptr);
    CancelButton()->click();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(toast->IsCanceled());
    EXPECT_EQ(toast->GetValue(), 0);
    CancelButton()->click();
    EXPECT_EQ(spy.count(), 1);

    toast->Show();
    CancelButton()->click();
    EXPECT_EQ(spy.count(), 2);

    // A cancel by the program is not the user's.
    toast->Show();
    toast->Cancel();
    CancelButton()->click();
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(ToastTest, DelayedCloseAppliesToTipsOnly) {
    auto tips = MakeTips();
    auto progress = MakeProgress();
    tips->Show();
    progress->Show();
    QElapsedTimer clock;
    clock.start();
    tips->Close(1000);
    progress->Close(1000);
    EXPECT_TRUE(Tips()->isVisible());
    ASSERT_TRUE(Vesk::test::WaitFor([&] { return !Tips()->isVisible(); }, 3000));
    // The check uses 900 rather than 1000 to leave slack for the timer. The progress dialog is
    // still visible a second later, because its delay is not applied; only Close(0) hides it.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_TRUE(Progress()->isVisible());
    progress->Close(0);
    EXPECT_FALSE(Progress()->isVisible());
}

TEST_F(ToastTest, DelayedCloseOfADeletedToastDoesNothing) {
    auto tips = MakeTips();
    tips->Show();
    tips->Close(50);
    // The toast is destroyed before its 50 ms delay runs out. Waiting 150 ms lets the delay pass,
    // and Tips() returning null shows that the tips window went away with the toast.
    tips.reset();
    QTest::qWait(150);
    // Past the delay: no tip came back and the window it was on is untouched.
    EXPECT_EQ(Tips(), nullptr);
    EXPECT_TRUE(m_parent->isVisible());
}

TEST_F(ToastTest, MessageBoxShowWaitsForTheUser) {
    UIToastWindow box("标题", "消息内容", 0, m_parent.get());
    bool sawItOpen = false;
    // The timer fires inside Show's modal loop, so sawItOpen becomes true only if Show was still
    // blocking with the box open. Clicking Ok is what lets Show return; without a box, Show would
    // wait for a user.
    QTimer::singleShot(50, [&] {
        auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        sawItOpen = open != nullptr && open->isVisible();
        if (open != nullptr) {
            Vesk::test::SaveShot(*open, "messagebox");
            open->button(QMessageBox::Ok)->click();
        }
    });
    box.Show();
    EXPECT_TRUE(sawItOpen);
    EXPECT_FALSE(box.IsCanceled());
    // The forms it does not have are left alone.
    box.SetText("x");
    box.UpdateProgress(10);
    box.MoveCenterTo(300, 300);
    // A message box has no progress, so both its value and its maximum read 0.
    EXPECT_EQ(box.GetValue(), 0);
    EXPECT_EQ(box.GetMaximum(), 0);
}

}  // namespace
