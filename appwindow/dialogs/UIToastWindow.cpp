// The window process's small feedback windows: a tip, a message box or a progress dialog behind one
// interface.
#include "appwindow/dialogs/UIToastWindow.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include "appwindow/dialogs/QtText.h"
#include "appwindow/dialogs/TipsWindow.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "QT";

}  // namespace

// The object has no QObject parent; the destructor deletes the window even though the window has a
// widget parent.
UIToastWindow::UIToastWindow(const std::string& title, const std::string& labelText,
                             const std::string& cancelText, unsigned int maximum, QWidget* parent)
    : QObject(nullptr), m_type(Progress) {
    // The range runs from 0 to maximum, and the dialog gets the given widget as its parent.
    m_progress = new QProgressDialog(Utf8(labelText), Utf8(cancelText), 0,
                                     static_cast<int>(maximum), parent);
    m_progress->setObjectName("toastProgress");
    // The label text names a file of the Android side: plain text.
    if (QLabel* label = m_progress->findChild<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    m_progress->setWindowTitle(Utf8(title));
    m_progress->setWindowModality(Qt::ApplicationModal);
    m_progress->setWindowFlags(m_progress->windowFlags() | Qt::FramelessWindowHint);
    m_progress->setValue(1);
    // A click on the cancel button reaches UserCancel, which decides whether Canceled() is
    // emitted.
    CheckedConnect(kTag, "progress canceled", m_progress, &QProgressDialog::canceled, this,
                   &UIToastWindow::UserCancel);
}

UIToastWindow::UIToastWindow(const std::string& title, const std::string& text, int,
                             QWidget* parent)
    : QObject(nullptr), m_type(MessageBox) {
    // The box has only an OK button; the constructor's int argument plays no part.
    m_messageBox = new QMessageBox(QMessageBox::NoIcon, Utf8(title), Utf8(text), QMessageBox::Ok,
                                   parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    m_messageBox->setObjectName("toastMessageBox");
    m_messageBox->setTextFormat(Qt::PlainText);
}

UIToastWindow::UIToastWindow(const std::string& text, QWidget* parent)
    : QObject(nullptr), m_type(Tips) {
    m_tips = new TipsWindow(text, parent);
    m_tips->setWindowModality(Qt::ApplicationModal);
}

UIToastWindow::~UIToastWindow() {
    // Only the pointer of this object's form is set, and deleting the two null ones does nothing.
    delete m_progress;
    delete m_tips;
    delete m_messageBox;
}

// The message box is never returned, so Close, MoveCenterTo and Resize do nothing for that form.
QWidget* UIToastWindow::Window() const {
    if (m_progress != nullptr) {
        return m_progress;
    }
    return m_tips;
}

void UIToastWindow::Show() {
    Log(kDebug, kTag, "show type:", static_cast<int>(m_type));
    if (m_progress != nullptr) {
        m_progress->show();
    } else if (m_messageBox != nullptr) {
        // exec blocks until the box is closed, so m_canceled is cleared only after that.
        m_messageBox->exec();
    } else if (m_tips != nullptr) {
        m_tips->show();
    }
    // m_canceled starts true, so UpdateProgress is ignored until the first Show. Clearing it here
    // lets Canceled() fire again for this showing.
    m_canceled = false;
}

void UIToastWindow::Close(unsigned int delayMs) {
    // A delay closes only the tips form; any other form stays open and nothing is logged.
    if (delayMs != 0) {
        if (m_tips != nullptr) {
            // The window is the timer's context: a window deleted before it fires is not touched.
            QTimer::singleShot(static_cast<int>(delayMs), m_tips, &QWidget::close);
        }
        return;
    }
    Log(kDebug, kTag, "close type:", static_cast<int>(m_type));
    if (QWidget* window = Window()) {
        window->close();
    }
}

void UIToastWindow::Cancel() {
    Log(kDebug, kTag, "cancel type:", static_cast<int>(m_type));
    m_canceled = true;
    if (m_progress != nullptr) {
        // m_canceled is already true, so a canceled signal that follows finds nothing running in
        // UserCancel and emits nothing.
        m_progress->cancel();
        m_progress->setValue(0);
    }
}

void UIToastWindow::SetText(const std::string& text) {
    // The limit is in bytes, not characters: 65 ASCII bytes, or 22 three-byte characters (66
    // bytes), are refused and the old text stays. The message-box form ignores every text.
    if (text.size() > kMaxTextBytes) {
        Log(kError, kTag, "context len is to long, len:", text.size());
        return;
    }
    if (m_progress != nullptr) {
        m_progress->setLabelText(Utf8(text));
    } else if (m_tips != nullptr) {
        m_tips->SetText(Utf8(text));
    }
}

void UIToastWindow::UpdateProgress(unsigned int value) {
    Log(kDebug, kTag, "Update Value:", value, " type:", static_cast<int>(m_type),
        " iscancel:", m_canceled ? 1 : 0);
    // Values are ignored after a cancel and before Show.
    if (m_progress != nullptr && !m_canceled) {
        m_progress->setValue(static_cast<int>(value));
    }
}

void UIToastWindow::MoveCenterTo(int x, int y) {
    Log(kDebug, kTag, "move type:", static_cast<int>(m_type));
    QWidget* window = Window();
    if (window == nullptr) {
        return;
    }
    // Example: a 200x100 tips box centred on (50, 300) gives left -50, so the move is refused.
    // Centred on (400, 300), it goes to (300, 250).
    int left = x - window->width() / 2;
    int top = y - window->height() / 2;
    if (left < 0 || top < 0) {
        Log(kDebug, kTag, "pointX or pointY errno, ", left, " ", top);
        return;
    }
    window->move(left, top);
}

void UIToastWindow::Resize(int width, int height) {
    if (QWidget* window = Window()) {
        window->resize(width, height);
    }
}

int UIToastWindow::GetValue() const {
    if (m_progress == nullptr) {
        return 0;
    }
    // A reset QProgressDialog reports -1; that is clamped so callers see 0.
    int value = m_progress->value();
    return value > 0 ? value : 0;
}

int UIToastWindow::GetMaximum() const {
    return m_progress != nullptr ? m_progress->maximum() : 0;
}

void UIToastWindow::UserCancel() {
    // Only the progress form counts, and only the first cancel since Show.
    bool wasRunning = m_type == Progress && !m_canceled;
    // Set first: a modal dialog's setValue runs pending events, which may hold a second cancel.
    m_canceled = true;
    if (wasRunning) {
        m_progress->setValue(0);
        emit Canceled();
    }
}

}  // namespace Vesk
