// The frameless main window's own move and resize: by its edges, by its title area, and the
// title area that follows the cursor in full screen.
#include "appwindow/window/UIQt.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QToolBar>

#include "appwindow/rules/WindowEdges.h"
#include "appwindow/window/UIQt_p.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using uiqt::IsFullScreen;
using uiqt::kTag;

}  // namespace

// Show and Hide keep m_titleHeight in step with the tool bar, since RelayoutWindow adds it to the
// window's height; mouse events go to TitleBarMouseFunc, whose result is passed back to the
// caller.
bool UIQt::ToolBarEventFunc(QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            Log(kDebug, kTag, "title show");
            m_titleHeight = kTitleHeight;
            return false;
        case QEvent::Hide:
            Log(kDebug, kTag, "title hide");
            m_titleHeight = 0;
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return TitleBarMouseFunc(static_cast<QMouseEvent*>(event));
        default:
            return false;
    }
}

int UIQt::HitRegion(QPoint p) const {
    return Vesk::HitRegion(p.x(), p.y(), width(), height());
}

// Any region without an edge, such as Inside, gets the arrow. DisplayMouseFunc treats any other
// cursor as a window drag and sends no touch except the release, so this choice also gates
// touches.
void UIQt::SetEdgeCursor(int region) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (region) {
        case EdgeRegion::TopLeft:
        case EdgeRegion::BottomRight:
            shape = Qt::SizeFDiagCursor;
            break;
        case EdgeRegion::TopRight:
        case EdgeRegion::BottomLeft:
            shape = Qt::SizeBDiagCursor;
            break;
        case EdgeRegion::Top:
        case EdgeRegion::Bottom:
            shape = Qt::SizeVerCursor;
            break;
        case EdgeRegion::Left:
        case EdgeRegion::Right:
            shape = Qt::SizeHorCursor;
            break;
        default:
            break;
    }
    setCursor(shape);
}

// QRect's right() and bottom() are inclusive (a 100-wide rect at 0 has right 99), and setCoords
// takes them back the same way, so the size survives the round trip.
void UIQt::AspectResize(QRect& rect, QPoint delta, int region) {
    EdgeRect edges{rect.left(), rect.top(), rect.right(), rect.bottom()};
    Vesk::AspectResize(edges, delta.x(), delta.y(), region);
    rect.setCoords(edges.left, edges.top, edges.right, edges.bottom);
}

// Without a resize under way, a move only sets the hover cursor for the edge under the pointer,
// measured from the window's top-left.
void UIQt::MouseMoveFunc() {
    QPoint cursor = QCursor::pos();
    if (!m_resizing) {
        SetEdgeCursor(HitRegion(cursor - geometry().topLeft()));
        return;
    }
    // Every step starts again from the geometry at the press, so rounding does not accumulate.
    QRect rect = m_pressGeometry;
    AspectResize(rect, cursor - m_pressPos, m_pressRegion);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect available = screen->availableGeometry();
        // A step that would make the window taller than the screen's available area is dropped, so
        // the window keeps its size from the previous step.
        if (rect.bottom() - rect.top() > available.bottom() - available.top()) {
            return;
        }
    }
    m_titleBar->SetWindowGeometry(rect);
}

void UIQt::FullScreenTitleFollowsCursor() {
    int y = QCursor::pos().y();
    bool titleShown = m_ui->toolBar->isVisible();
    // Only the topmost pixel row shows the bar, and only rows below kTitleHeight hide it. Rows 1
    // to kTitleHeight leave it as it is, so the pointer can move down onto the shown bar without
    // hiding it again.
    if (y == 0) {
        m_ui->toolBar->show();
    } else if (y > kTitleHeight) {
        m_ui->toolBar->hide();
    }
    // The content area changes with the title area only: a move that leaves it as it was
    // costs the display nothing (in software every layout scales the picture again).
    if (m_ui->toolBar->isVisible() != titleShown) {
        ResizeEventFunc();
    }
}

bool UIQt::MainWindowMouseFunc(QMouseEvent* event) {
    if (m_titleBar == nullptr) {
        return false;
    }
    // In full screen there is no moving or resizing: mouse events only drive the title area.
    if (IsFullScreen(m_titleBar)) {
        FullScreenTitleFollowsCursor();
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            m_pressPos = event->screenPos().toPoint();
            m_pressGeometry = geometry();
            m_pressRegion = HitRegion(QCursor::pos() - geometry().topLeft());
            SetEdgeCursor(m_pressRegion);
            // A press inside the edges starts nothing here; dragging the window by its title is
            // handled in TitleBarMouseFunc.
            m_resizing = m_pressRegion != EdgeRegion::Inside;
            return true;
        case QEvent::MouseButtonRelease:
            m_resizing = false;
            setCursor(Qt::ArrowCursor);
            return true;
        case QEvent::MouseMove:
            MouseMoveFunc();
            // False lets the move go on to its usual handling.
            return false;
        default:
            return false;
    }
}

bool UIQt::TitleBarMouseFunc(QMouseEvent* event) {
    if (m_titleBar == nullptr || IsFullScreen(m_titleBar)) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            // A right-button press is left to the tool bar and starts no move.
            if (event->button() == Qt::RightButton) {
                return false;
            }
            QPoint screenPos = event->screenPos().toPoint();
            // The offset from the window's corner to the cursor keeps the window from jumping
            // under the pointer while it is dragged.
            m_moveOffset = screenPos - pos();
            m_moving = true;
            m_pressGeometry = geometry();
            m_pressPos = screenPos;
            // The tool bar spans the window's top: its coordinates are the window's.
            m_pressRegion = HitRegion(event->pos());
            // A press on an edge of the title area resizes instead of moving; MouseMove then goes
            // through MouseMoveFunc.
            if (m_pressRegion != EdgeRegion::Inside) {
                m_resizing = true;
                m_moving = false;
            }
            return true;
        }
        case QEvent::MouseButtonRelease:
            m_moving = false;
            m_resizing = false;
            setCursor(Qt::ArrowCursor);
            return true;
        case QEvent::MouseButtonDblClick:
            // The bar is hidden before the layout, so its Hide event has already set m_titleHeight
            // to 0 when ResizeEventFunc measures the content area.
            m_ui->toolBar->hide();
            m_titleBar->ShowFullScreen();
            ResizeEventFunc();
            return true;
        case QEvent::MouseMove:
            if (m_moving) {
                setCursor(Qt::SizeAllCursor);
                QPoint to = event->screenPos().toPoint() - m_moveOffset;
                // The window moves at its current size; only its position follows the cursor.
                m_titleBar->MoveWindow(to.x(), to.y(), width(), height());
            } else {
                MouseMoveFunc();
            }
            return true;
        default:
            return false;
    }
}

}  // namespace Vesk
