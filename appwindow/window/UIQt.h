// The one top-level window of a window process: a frameless QMainWindow that shows one Android
// application. It owns the UI proxy, the service object, the title bar (in its tool bar), the
// frame buffer pool and the display of frames (OpenGL through UIOpenGLWidget, or a scaled
// picture in a label), and the about dialog.
//
// Input: one event filter (on the window, the text box, the tool bar, the title bar and the
// display widget) routes the mouse on the picture as touches, keys as key events or, while the
// Android input view is open, through the hidden text box as input-method text, wheel turns as
// swipes, and focus changes; the window's own mouse moves and resizes it.
//
// Frames: the frame thread borrows a buffer through the UI proxy (AllocFrameBuffer), reads the
// frame into it and emits UIImageReady; OnDisplayDataUpdate then shows it on the GUI thread and
// frees the buffer. The window keeps a copy of the last frame (m_image) for redraws, never a
// pointer into the pool.
//
// File sharing: files or text dropped on the window are offered to the application through the
// service, as far as the drop rules allow (DropRules.h: at most kMaxShareFiles files, each 1 to
// kMaxShareFileBytes bytes, several only when all are pictures); a progress dialog follows a
// transfer in either direction, a tip shows a refusal or a failure, and a file coming from Android
// is saved where the user chooses.
//
// The code follows these seams: UIQt.cpp (start-up, title bar operations, closing),
// UIQtFrames.cpp (frames and layout), UIQtMoveResize.cpp (the frameless move and resize),
// UIQtInput.cpp (input routing) and UIQtShare.cpp (file sharing).
//
// Threads: GUI thread, except AllocFrameBuffer and ReleaseFrameBuffer (the frame thread). The
// slots that the UI proxy's signals reach from other threads begin with CheckGuiThread
// (QtChecks.h) and do nothing off the GUI thread.
// Ownership: the window owns its UI proxy, service, title bar and buffers; the service goes
// first when the window is destroyed.
// Waits: AllocFrameBuffer, while every pooled buffer waits to be shown (FrameBufferPool);
// Init, for the service's start-up and the about information; a drag, for the service's share
// check (bounded by the service); GetUserSavePath, for the user (its caller, a link thread,
// waits with it). When the window closes or is destroyed, an open save dialog is rejected and
// a link thread waiting for a save path is answered "" (cancelled) and released before the
// service is stopped or deleted.
#ifndef VESK_APPWINDOW_WINDOW_UIQT_H
#define VESK_APPWINDOW_WINDOW_UIQT_H

#include <QImage>
#include <QMainWindow>
#include <QMimeDatabase>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "appwindow/dialogs/VeskDialogClient.h"
#include "appwindow/dialogs/VeskDialogService.h"
#include "appwindow/display/FrameBuffer.h"
#include "appwindow/instance/WindowService.h"
#include "appwindow/rules/DropRules.h"
#include "appwindow/window/UIWindowManager.h"

class QDragEnterEvent;
class QDropEvent;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QMouseEvent;
class QTextEdit;
class QToolBar;
class QWheelEvent;

namespace Vesk {

class QtUIProxy;
class UIOpenGLWidget;
class UIProxy;
class UIToastWindow;

// The Designer form of the window: its widgets, also their object names.
struct Ui_UIQt {
    QWidget* centralWidget = nullptr;
    QWidget* horizontalLayoutWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* label = nullptr;
    QTextEdit* textEdit = nullptr;
    UIOpenGLWidget* openGLWidget = nullptr;
    QToolBar* toolBar = nullptr;
};

// Qt window state -> the window state reported to the desktop service; states without a row
// are not reported.
extern const std::unordered_map<int, WindowState> WindowStateTable;

class UIQt : public QMainWindow, public TitleBarHost {
    Q_OBJECT

public:
    // Creates and starts the service object with the window's UI proxy; null when its start-up
    // failed (it has logged why).
    using ServiceFactory = std::function<std::unique_ptr<WindowService>(UIProxy&)>;

    static constexpr int kTitleHeight = 40;
    static constexpr int kDefaultLandscapeWidth = 1280;
    static constexpr int kDefaultLandscapeHeight = 720;
    static constexpr int kDefaultPortraitWidth = 540;
    static constexpr int kDefaultPortraitHeight = 960;
    static constexpr int kMaxWindowSide = 2048;

    explicit UIQt(QWidget* parent = nullptr);
    ~UIQt() override;

    // The window's start-up: form, UI proxy, service, window information, about dialog, show,
    // display mode. 0, or -1 when the service or the about dialog fails.
    int Init(const ServiceFactory& startService);

    // The frame buffer pool's operations, reached through the UI proxy on the frame thread.
    int AllocFrameBuffer(unsigned char rotation, unsigned int width, unsigned int height,
                         unsigned char** data);
    void ReleaseFrameBuffer(int id);

    // Title bar operations (TitleBarHost).
    void OpenHelpLink() override;
    void ShowAboutDialog() override;
    void OpenShareFolder() override;

    // Layout: the window for the orientation of the last frame / the display in the content
    // area after a change of size.
    void RelayoutWindow();
    int ResizeEventFunc();
    void RestoreImeFocus();
    void WindowStateFunc();
    void CloseEventFunc();
    // Show and hide of the tool bar, and the mouse on the title area; true when consumed.
    bool ToolBarEventFunc(QEvent* event);

    // What a test or the input routing reads.
    bool UseGpu() const { return m_useGpu; }
    const Ui_UIQt& Form() const { return *m_ui; }
    UIWindowManager* TitleBar() const { return m_titleBar; }
    QtUIProxy* Proxy() const { return m_uiProxy; }
    size_t FrameBufferCount() const { return m_frameBufferPool.Size(); }
    QWidget* DisplayWidget() const;
    // Where the picture lies in the display widget: the whole OpenGL widget, or the software
    // picture centred in its label. Touches and wheel turns are taken relative to it, and
    // nothing is sent for a point outside it.
    QRect PictureRect() const;

signals:
    void SignalShowUpdate();
    void SignalImageUpdate();
    void SignalShowProgressWindow(QString filePath);
    void SignalGetUserSavePath(QString filePath);

public slots:
    void SlotCloseWindow() override;
    void SlotImageUpdate();
    void SendBackEvent();
    void SlotShowUpdate();
    bool SlotTitleClicked(int type);
    void SlotSetUpdateForce();
    void ActiveWindowFunc();
    void OnDisplayDataUpdate(int buffId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetupUi();
    void InitUIProxy();
    void InitWindowInfo(WindowService::Info info);
    int InitAboutDialog();
    // The window closes: its about dialog, a window of its own, closes with it.
    void CloseAboutDialog();
    void InitDisplayMode();

    // ---- Frames and layout (UIQtFrames.cpp).
    void ShowFrame(const FrameBuffer& buffer);
    // Step shared by a new frame and a redraw: re-lays the window out when the rotation changed
    // or a re-layout was asked for; true when it did.
    bool RelayoutForRotation(uint8_t rotation);
    // The software picture of m_image for the content area; tells the service a new size.
    void PrepareSoftwarePicture(bool exactFullHd);
    // Puts a software picture into the label, centred between bars.
    void ShowSoftwarePicture(const QPixmap& picture);
    WindowService::Info WindowInfo();
    QSize ContentSize() const;

    // ---- Frameless move and resize (UIQtMoveResize.cpp): the edge region of a point in window
    // coordinates, the cursor that shows it, and the edges moved by a drag on it.
    int HitRegion(QPoint p) const;
    void SetEdgeCursor(int region);
    static void AspectResize(QRect& rect, QPoint delta, int region);
    // Hover feedback, or one step of a running resize.
    void MouseMoveFunc();
    // Press, release and move of the window itself / of the title area; true when consumed.
    bool MainWindowMouseFunc(QMouseEvent* event);
    bool TitleBarMouseFunc(QMouseEvent* event);
    // In full screen the title area follows the cursor: shown at the top pixel row, hidden
    // below the title height; the display is laid out again only when it came or went.
    void FullScreenTitleFollowsCursor();

    // ---- Input routing (UIQtInput.cpp): keys, the input-method text box, the wheel and focus.
    // With the Android input view closed the window has the focus and keys become key events; with
    // it open (m_imeOn) the hidden text box has it, printable keys are typed into it and its text
    // is committed to the Android input method.
public slots:
    // The text box changed: its text goes to the Android input method and the box is emptied.
    void SendInputImeData();
    // The Android input method opened / closed its input view.
    void SlotStartInputIme();
    void SlotStopInputIme();

private:
    // Mouse buttons on the display widget become touches on the Android display; never
    // consumes the event.
    void DisplayMouseFunc(QEvent* event);
    // Connects the text box's changes and the UI proxy's input-view signals.
    void InitInputRouting();
    // Events of the window itself; true when consumed.
    bool WindowEventFunc(QEvent* event);
    // Keys of the window while the input view is closed; always consumes.
    bool KeyEventFilter(QKeyEvent* event);
    // Events of the text box while the input view is open; true when consumed.
    bool ImeKeyEventFilter(QEvent* event);
    // A key of the text box: action 0 press, 1 release; true when consumed (the text box
    // then does not see it).
    bool RouteImeKey(QKeyEvent* event, int action);
    // Wheel notches, or a touch pad's pixels, become wheel swipes; always consumes.
    bool WheelEventFunc(QWheelEvent* event);
    // Escape, whoever holds the keys: it leaves full screen on its press, and both its press
    // (action 0) and its release (1) are sent.
    void RouteEscape(int action);
    // Escape in full screen: back to the normal window with its title area.
    void LeaveFullScreen();

    // The next key of the window first aligns the Android caps-lock state with the host's
    // (set on every focus-in).
    std::atomic<bool> m_capsSyncPending{false};
    // ---- End of input routing.

    FrameBufferPool m_frameBufferPool;
    // Held while the service object is used from an event handler and while it is taken away.
    std::mutex m_instanceMutex;
    QtUIProxy* m_uiProxy = nullptr;
    std::unique_ptr<WindowService> m_instance;
    VeskDialogService m_aboutDialog;
    VeskDialogClient m_aboutClient;
    Ui_UIQt* m_ui = nullptr;
    UIWindowManager* m_titleBar = nullptr;
    QImage m_image;    // copy of the last frame, cut to its width and height
    QPixmap m_pixmap;  // last scaled frame of the software display
    uint8_t m_frameRotation = 0;
    int32_t m_frameWidth = 720;
    int32_t m_frameHeight = 1280;
    std::mutex m_displayMutex;
    int32_t m_pixmapWidth = 0;
    int32_t m_pixmapHeight = 0;
    int32_t m_titleHeight = kTitleHeight;
    uint8_t m_lastRotation = 0;
    std::atomic<bool> m_forceRelayout{false};
    bool m_imeOn = false;
    // Between a touch-down on the display widget and its touch-up; the last touched point gives
    // the touch-up of a drag that leaves the widget.
    bool m_touchPressed = false;
    QPoint m_lastTouch;
    int32_t m_lastWindowState = 0;
    QPoint m_pressPos;      // screen position of the last press
    QRect m_pressGeometry;  // window geometry at the press
    int32_t m_pressRegion = 0;
    bool m_resizing = false;  // a resize by an edge is running
    QPoint m_moveOffset;      // press position minus window position while the title is dragged
    bool m_moving = false;    // the window is being dragged by its title bar
    bool m_useGpu = false;

    // ---- File sharing (UIQtShare.cpp).
public:
    // The drop rules' limits (DropRules.h).
    static constexpr int kMaxShareFiles = Vesk::kMaxShareFiles;
    static constexpr qint64 kMaxShareFileBytes = Vesk::kMaxShareFileBytes;
    static constexpr int kShareTipMs = 1000;
    // What the save dialog proposes for a file name that Android sent (Vesk::SaveNameFor).
    static std::string SaveNameFor(const std::string& proposed);

    UIToastWindow* ProgressToast() const { return m_progressToast.get(); }
    UIToastWindow* FailureToast() const { return m_failureToast.get(); }

public slots:
    void SlotUpdateProgress(unsigned int progress);
    void SlotUpdateShareResult(int result, const QString& description);
    void SlotProgressWindowShow(const QString& filePath);
    void SlotProgressCanceled();
    // Asks the user where to save an incoming file; *result gets the path, or "" when none was
    // chosen. The UI proxy runs it for a link thread that waits (QtUIProxy::SetSavePathFunc).
    void GetUserSavePath(const std::string* fileName, std::string* result);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void InitShareDialog();
    // The proxy's share result, progress and save-path signals to the slots above.
    void ConnectShareSignals();
    void CheckDragFiles(QDragEnterEvent* event);
    void ShowFailureToast(const std::string& text, int timeMs);
    // The window goes (closed or destroyed): a save dialog still open is rejected and every
    // link thread waiting for a save path, now or later, is answered "".
    void EndSaveQuestions();

    std::string m_dragError;                   // message of the last refused drag
    std::atomic<bool> m_dragAccepted{false};   // the service took the last drag
    std::atomic<bool> m_shareCanceled{false};  // the user stopped the transfer or chose no path
    std::unique_ptr<UIToastWindow> m_progressToast;
    std::unique_ptr<UIToastWindow> m_failureToast;
    QMimeDatabase m_mimeDatabase;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_WINDOW_UIQT_H
