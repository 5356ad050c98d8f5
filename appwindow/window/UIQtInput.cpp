// The main window's input routing: the mouse on the picture as touches, keys, the
// input-method text box, the wheel and focus.
#include "appwindow/window/UIQt.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextEdit>
#include <QToolBar>
#include <QWheelEvent>

#include "appwindow/input/KeyTable.h"
#include "appwindow/window/QtUIProxy.h"
#include "appwindow/window/UIQt_p.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using uiqt::IsFullScreen;
using uiqt::kTag;

// The X11 Lock bit of a key event's native modifiers: the host's caps-lock state before the
// event.
constexpr quint32 kX11LockMask = 0x2;
// A wheel notch: 120 eighths of a degree, 15 degrees.
constexpr int kDegreesPerNotch = 15;

}  // namespace

void UIQt::RestoreImeFocus() {
    if (m_imeOn) {
        m_ui->textEdit->setFocus(Qt::OtherFocusReason);
    }
}

void UIQt::DisplayMouseFunc(QEvent* event) {
    QEvent::Type type = event->type();
    // While an edge-resize cursor shows, the drag belongs to the window: only the release ends
    // the touch.
    if (cursor().shape() != Qt::ArrowCursor && type != QEvent::MouseButtonRelease) {
        return;
    }
    if (!m_instance) {
        return;
    }
    if (type == QEvent::Leave) {
        if (m_touchPressed) {
            m_touchPressed = false;
            m_instance->SendTouch(0, m_lastTouch.x(), m_lastTouch.y());
        }
        return;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove) {
        return;
    }
    // Positions are the picture's; a bar beside it is no part of the Android display.
    QPointF local = static_cast<QMouseEvent*>(event)->localPos();
    QRect picture = PictureRect();
    QPoint p(qRound(local.x()) - picture.x(), qRound(local.y()) - picture.y());
    bool onPicture = QRect(QPoint(0, 0), picture.size()).contains(p);
    switch (type) {
        case QEvent::MouseButtonPress:
            if (onPicture) {
                m_instance->SendTouch(1, p.x(), p.y());
                m_touchPressed = true;
                m_lastTouch = p;
            }
            break;
        case QEvent::MouseButtonRelease:
            // A drag that ends off the picture ends where it last was on it.
            if (onPicture) {
                m_instance->SendTouch(0, p.x(), p.y());
            } else if (m_touchPressed) {
                m_instance->SendTouch(0, m_lastTouch.x(), m_lastTouch.y());
            }
            m_touchPressed = false;
            // The Android input method shows its composition near the touched point.
            m_ui->textEdit->move(mapFromGlobal(QCursor::pos()));
            break;
        case QEvent::MouseButtonDblClick:
            if (onPicture) {
                m_instance->SendTouch(1, p.x(), p.y());
                m_instance->SendTouch(0, p.x(), p.y());
            }
            break;
        default:  // move: hover sends nothing
            if (m_touchPressed && onPicture) {
                m_instance->SendTouch(2, p.x(), p.y());
                m_lastTouch = p;
            }
            break;
    }
}

void UIQt::InitInputRouting() {
    CheckedConnect(kTag, "text changed", m_ui->textEdit, &QTextEdit::textChanged, this,
                   &UIQt::SendInputImeData);
    CheckedConnect(kTag, "input start", m_uiProxy, &QtUIProxy::UIStartInputIme, this,
                   &UIQt::SlotStartInputIme);
    CheckedConnect(kTag, "input stop", m_uiProxy, &QtUIProxy::UIStopInputIme, this,
                   &UIQt::SlotStopInputIme);
}

bool UIQt::WindowEventFunc(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            return MainWindowMouseFunc(static_cast<QMouseEvent*>(event));
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // A key the text box leaves unhandled comes up to the window. It was the text
            // box's, and its release stays there: sent from here it would stay down on the
            // Android side.
            if (focusWidget() == m_ui->textEdit) {
                return true;
            }
            return KeyEventFilter(static_cast<QKeyEvent*>(event));
        case QEvent::FocusIn:
            if (m_instance) {
                m_instance->PauseDisplay(false);
            }
            Log(kDebug, kTag, "focus in");
            m_capsSyncPending.store(true);
            return false;
        case QEvent::FocusOut:
            if (m_instance) {
                m_instance->SendKey(2, 0);
            }
            return true;
        case QEvent::Resize:
            Log(kDebug, kTag, "UIQt::WindowEventFunc ResizeEventFunc");
            ResizeEventFunc();
            return false;
        case QEvent::Close:
            CloseEventFunc();
            return false;
        case QEvent::Wheel:
            return WheelEventFunc(static_cast<QWheelEvent*>(event));
        case QEvent::WindowStateChange:
            WindowStateFunc();
            RestoreImeFocus();
            return false;
        default:
            return false;
    }
}

bool UIQt::KeyEventFilter(QKeyEvent* event) {
    if (!m_instance) {
        return true;
    }
    int key = event->key();
    if (m_capsSyncPending.exchange(false)) {
        int hostCapsOn = (event->nativeModifiers() & kX11LockMask) != 0 ? 1 : 0;
        if (key == Qt::Key_CapsLock) {
            // The event carries the state before this key toggles it.
            m_instance->SyncCapsLock(hostCapsOn ^ 1, Qt::Key_CapsLock);
            return true;
        }
        m_instance->SyncCapsLock(hostCapsOn, Qt::Key_CapsLock);
    }
    if (key == Qt::Key_Pause) {
        return true;
    }
    int action = event->type() == QEvent::KeyPress ? 0 : 1;
    if (key == Qt::Key_Escape) {
        RouteEscape(action);
        return true;
    }
    m_instance->SendKey(action, key);
    return true;
}

void UIQt::RouteEscape(int action) {
    if (action == 0 && IsFullScreen(m_titleBar)) {
        LeaveFullScreen();
    }
    m_instance->SendKey(action, Qt::Key_Escape);
}

void UIQt::LeaveFullScreen() {
    m_ui->toolBar->show();
    m_titleBar->ShowNormal();
    m_forceRelayout.store(true);
    emit SignalImageUpdate();
}

bool UIQt::ImeKeyEventFilter(QEvent* event) {
    switch (event->type()) {
        case QEvent::InputMethod:
            return false;  // the text box composes the text
        case QEvent::FocusIn:
            // Activation gives the focus to the first widget that takes it, the text box; while
            // the input view is closed the keys belong to the window.
            if (!m_imeOn) {
                setFocus(static_cast<QFocusEvent*>(event)->reason());
            }
            return false;
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == 0 || key->key() == Qt::Key_unknown) {
                Log(kDebug, kTag, "Unknown Key down");
                if (m_instance) {
                    m_instance->SendKey(2, 0);
                }
                return false;
            }
            return RouteImeKey(key, 0);
        }
        case QEvent::KeyRelease:
            RouteImeKey(static_cast<QKeyEvent*>(event), 1);
            return true;
        default:
            return false;
    }
}

bool UIQt::RouteImeKey(QKeyEvent* event, int action) {
    if (!m_instance) {
        return false;
    }
    int key = event->key();
    // The text box has no use for Escape: it is the application's, as when the window has the
    // keys.
    if (key == Qt::Key_Escape) {
        RouteEscape(action);
        return true;
    }
    Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers == Qt::ControlModifier) {
        if (key == Qt::Key_V) {
            return false;  // the text box pastes; the pasted text is committed as typed text
        }
        m_instance->SendKey(action, key);
        return true;
    }
    if (modifiers == Qt::AltModifier) {
        m_instance->SendKey(action, key);
        return false;
    }
    if (IsImeEditKey(key)) {
        if (action == 0) {
            m_instance->SendInputImeKey(key);
        }
        return true;
    }
    if (IsForwardedSpecialKey(key)) {
        m_instance->SendKey(action, key);
        return true;
    }
    return false;
}

void UIQt::SendInputImeData() {
    QByteArray text = m_ui->textEdit->toPlainText().toUtf8();
    if (text.isEmpty()) {
        return;
    }
    if (m_instance) {
        m_instance->SendInputImeText(std::string(text.constData(), text.size()));
    }
    m_ui->textEdit->clear();  // fires this slot again with an empty text
}

void UIQt::SlotStartInputIme() {
    if (!CheckGuiThread(kTag, "SlotStartInputIme")) {
        return;
    }
    Log(kInfo, kTag, "Start Input");
    m_imeOn = true;
    m_ui->textEdit->setFocus(Qt::OtherFocusReason);
}

void UIQt::SlotStopInputIme() {
    if (!CheckGuiThread(kTag, "SlotStopInputIme")) {
        return;
    }
    Log(kInfo, kTag, "Stop Input");
    m_imeOn = false;
    m_ui->textEdit->clearFocus();
}

bool UIQt::WheelEventFunc(QWheelEvent* event) {
    if (!m_instance) {
        return true;
    }
    QPoint angle = event->angleDelta();
    int dx = qRound(angle.x() / 8.0);
    int dy = qRound(angle.y() / 8.0);
    // A turn off the picture (over the title area or a bar) is no swipe on the Android display.
    QRect picture = PictureRect();
    QPoint at =
        DisplayWidget()->mapFromGlobal(event->globalPosition().toPoint()) - picture.topLeft();
    if (!QRect(QPoint(0, 0), picture.size()).contains(at)) {
        return true;
    }
    QPoint pixels = event->pixelDelta();
    int delta = 0;
    if (!pixels.isNull()) {
        delta = pixels.y();
    } else if (dx != 0 || dy != 0) {
        delta = qRound(static_cast<double>(dy) / kDegreesPerNotch);
        // Less than half a notch still scrolls its way.
        if (delta == 0 && dy != 0) {
            delta = dy > 0 ? 1 : -1;
        }
    }
    // The swipe goes by the sign alone, and 0 would swipe as a turn up: a sideways scroll
    // sends nothing.
    if (delta != 0) {
        m_instance->SendWheel(0, at.x(), at.y(), delta);
    }
    return true;
}

}  // namespace Vesk
