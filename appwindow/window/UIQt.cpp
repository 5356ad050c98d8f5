// The main window's start-up, title bar and closing; its frames, move and resize, input and file
// sharing are in UIQtFrames.cpp, UIQtMoveResize.cpp, UIQtInput.cpp and UIQtShare.cpp.
#include "appwindow/window/UIQt.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QTextEdit>
#include <QToolBar>
#include <QUrl>

#include "appwindow/dialogs/QtText.h"
#include "appwindow/dialogs/UIToastWindow.h"
#include "appwindow/display/UIOpenGLWidget.h"
#include "appwindow/window/QtUIProxy.h"
#include "appwindow/window/UIQt_p.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

// Keys are whole Qt::WindowStates flag sets taken as int, so a minimized window reports Minimized
// whether or not it was also maximized or full screen. A set with no row here, such as maximized
// together with full screen, is skipped by WindowStateFunc and never reported.
const std::unordered_map<int, WindowState> WindowStateTable = {
    {Qt::WindowNoState, WindowState::Normal},
    {Qt::WindowMinimized, WindowState::Minimized},
    {Qt::WindowMinimized | Qt::WindowMaximized, WindowState::Minimized},
    {Qt::WindowMinimized | Qt::WindowFullScreen, WindowState::Minimized},
    {Qt::WindowMaximized, WindowState::Maximized},
    {Qt::WindowFullScreen, WindowState::FullScreen},
};

namespace {

using uiqt::IsFullScreen;
using uiqt::kTag;

// Shown in the about dialog in place of an Android or environment version that the service left
// empty.
constexpr const char* kNoVersion = "V0.0";

// Inclusive range 1 to kMaxWindowSide: 1 and 2048 pass, while 0, any negative value and 2049 fail
// and are replaced by a default side in InitWindowInfo.
bool SizeInRange(int32_t value) {
    return value >= 1 && value <= UIQt::kMaxWindowSide;
}

}  // namespace

// Only the empty form struct exists here; SetupUi fills in its widgets during Init, and the
// destructor deletes the struct.
UIQt::UIQt(QWidget* parent) : QMainWindow(parent), m_ui(new Ui_UIQt) {}

UIQt::~UIQt() {
    // A frame thread waiting for a buffer, or a link thread waiting for a save path, must not
    // hold up the service's stop.
    m_frameBufferPool.Close();
    // Runs before the service is taken, so a link thread blocked in the proxy's save-path wait is
    // answered "" instead of holding up the service's end.
    EndSaveQuestions();
    // The service ends outside the lock: its end closes the input view, and the text box's
    // loss of the keys comes back through the event filter, which takes the lock.
    std::unique_ptr<WindowService> instance;
    {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        instance = std::move(m_instance);
    }
    instance.reset();
    // The proxy goes only after the service, so the service never emits through a deleted proxy;
    // the proxy's own destructor also releases any save-path waiter left.
    delete m_uiProxy;
    m_uiProxy = nullptr;
    // The struct holds only pointers; the widgets themselves have Qt parents and are deleted with
    // the window.
    delete m_ui;
    m_ui = nullptr;
}

// Order matters: the proxy and its frame hooks must exist before startService hands the proxy to
// the service, and the service must be stored before InitWindowInfo and InitAboutDialog
// dereference m_instance. A -1 return leaves the window unshown.
int UIQt::Init(const ServiceFactory& startService) {
    Log(kInfo, kTag, "start init main window");
    // The window's own events pass through eventFilter, which hands them to WindowEventFunc.
    installEventFilter(this);
    setContextMenuPolicy(Qt::NoContextMenu);
    setMouseTracking(true);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    // Without the system frame, moving and resizing are done by the window's own mouse handling
    // (HitRegion, MainWindowMouseFunc).
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setMinimumSize(270, 520);

    Log(kInfo, kTag, "start init ui");
    SetupUi();

    Log(kInfo, kTag, "start init proxy");
    InitUIProxy();
    InitInputRouting();

    Log(kInfo, kTag, "start application service");
    // A null service means the start failed; Init returns before anything reads m_instance.
    std::unique_ptr<WindowService> service = startService(*m_uiProxy);
    if (!service) {
        return -1;
    }
    {
        // Stored under m_instanceMutex because eventFilter and the close paths read m_instance
        // under the same lock.
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        m_instance = std::move(service);
    }

    Log(kInfo, kTag, "init UI infomation");
    InitWindowInfo(WindowInfo());

    Log(kInfo, kTag, "init About dailog");
    if (InitAboutDialog() != 0) {
        Log(kError, kTag, "init About Dailog failed!");
        return -1;
    }

    Log(kInfo, kTag, "init share file dailog");
    InitShareDialog();

    Log(kInfo, kTag, "show main window");
    show();

    Log(kInfo, kTag, "set use gpu");
    InitDisplayMode();

    CheckedConnect(kTag, "show update", this, &UIQt::SignalShowUpdate, this, &UIQt::SlotShowUpdate);
    CheckedConnect(kTag, "image update", this, &UIQt::SignalImageUpdate, this,
                   &UIQt::SlotImageUpdate);
    Log(kInfo, kTag, "qt window init over");
    return 0;
}

void UIQt::SetupUi() {
    setObjectName("UIQt");
    // Initial form geometry only; InitWindowInfo resizes the window later through the title bar.
    resize(405, 451);
    setAutoFillBackground(false);
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);

    m_ui->centralWidget = new QWidget(this);
    m_ui->centralWidget->setObjectName("centralWidget");
    m_ui->horizontalLayoutWidget = new QWidget(m_ui->centralWidget);
    m_ui->horizontalLayoutWidget->setObjectName("horizontalLayoutWidget");
    m_ui->horizontalLayoutWidget->setGeometry(0, 0, 401, 411);
    m_ui->horizontalLayout = new QHBoxLayout(m_ui->horizontalLayoutWidget);
    m_ui->horizontalLayout->setObjectName("horizontalLayout");
    m_ui->horizontalLayout->setSpacing(0);
    m_ui->horizontalLayout->setContentsMargins(0, 0, 0, 0);
    m_ui->label = new QLabel(m_ui->horizontalLayoutWidget);
    m_ui->label->setObjectName("label");
    m_ui->label->setEnabled(true);
    m_ui->label->setAlignment(Qt::AlignCenter);
    m_ui->horizontalLayout->addWidget(m_ui->label);
    m_ui->textEdit = new QTextEdit(m_ui->centralWidget);
    m_ui->textEdit->setObjectName("textEdit");
    m_ui->openGLWidget = new UIOpenGLWidget(m_ui->centralWidget);
    m_ui->openGLWidget->setObjectName("openGLWidget");
    setCentralWidget(m_ui->centralWidget);
    m_ui->toolBar = new QToolBar(this);
    m_ui->toolBar->setObjectName("toolBar");
    m_ui->toolBar->setMovable(false);
    m_ui->toolBar->setFloatable(false);
    m_ui->toolBar->setWindowTitle("toolBar");
    addToolBar(Qt::TopToolBarArea, m_ui->toolBar);
    setWindowTitle("UIQt");

    m_ui->textEdit->setFixedHeight(25);
    // Zero width keeps the text box invisible while it can still hold the focus and receive typed
    // text for the Android input method.
    m_ui->textEdit->setFixedWidth(0);
    m_ui->textEdit->installEventFilter(this);
    // The tool bar carries the title bar, so its height is the title height used in the window's
    // height arithmetic.
    m_ui->toolBar->setFixedHeight(m_titleHeight);
    m_ui->toolBar->setContentsMargins(0, 0, 0, 0);
    m_ui->openGLWidget->move(0, 0);
    m_ui->toolBar->installEventFilter(this);
    m_ui->toolBar->setMouseTracking(true);
    m_ui->centralWidget->setMouseTracking(true);
    m_ui->horizontalLayoutWidget->setMouseTracking(true);
    m_ui->toolBar->setAutoFillBackground(true);
}

void UIQt::InitUIProxy() {
    // Deleting any earlier proxy keeps a repeated call from leaking one.
    delete m_uiProxy;
    m_uiProxy = new QtUIProxy;
    // The proxy lives on the GUI thread, so a signal emitted from another thread reaches these
    // slots queued on the GUI thread.
    CheckedConnect(kTag, "close window", m_uiProxy, &QtUIProxy::UICloseWindow, this,
                   &UIQt::SlotCloseWindow);
    CheckedConnect(kTag, "active window", m_uiProxy, &QtUIProxy::UIActiveWindow, this,
                   &UIQt::ActiveWindowFunc);
    ConnectShareSignals();
    CheckedConnect(kTag, "update force", m_uiProxy, &QtUIProxy::UISetUpdateForce, this,
                   &UIQt::SlotSetUpdateForce);
    CheckedConnect(kTag, "image ready", m_uiProxy, &QtUIProxy::UIImageReady, this,
                   &UIQt::OnDisplayDataUpdate);
    // These hooks bypass the event queue and call the frame buffer pool directly on the frame
    // thread.
    m_uiProxy->SetAllocImageFunc(
        [this](unsigned char rotation, unsigned int width, unsigned int height,
               unsigned char** data) { return AllocFrameBuffer(rotation, width, height, data); });
    m_uiProxy->SetReleaseImageFunc([this](int id) { ReleaseFrameBuffer(id); });
}

WindowService::Info UIQt::WindowInfo() {
    // A default Info when no service is held, e.g. while Init is still before the service's start.
    return m_instance ? m_instance->GetWindowInfo() : WindowService::Info();
}

// Each side outside 1 to 2048 is replaced through the service, then the info is read again, so the
// title, icon and size below use the corrected values. Example: portraitWidth 0 and portraitHeight
// 960 become 540 and 960.
void UIQt::InitWindowInfo(WindowService::Info info) {
    Log(kDebug, kTag, "window size landscape:", info.landscapeWidth, " ", info.landscapeHeight);
    Log(kDebug, kTag, "window size portrait:", info.portraitWidth, " ", info.portraitHeight);
    if (!SizeInRange(info.landscapeHeight)) {
        m_instance->SetLandscapeHeight(kDefaultLandscapeHeight);
    }
    if (!SizeInRange(info.landscapeWidth)) {
        m_instance->SetLandscapeWidth(kDefaultLandscapeWidth);
    }
    if (!SizeInRange(info.portraitHeight)) {
        m_instance->SetPortraitHeight(kDefaultPortraitHeight);
    }
    if (!SizeInRange(info.portraitWidth)) {
        m_instance->SetPortraitWidth(kDefaultPortraitWidth);
    }
    info = WindowInfo();

    setWindowTitle(Utf8(info.title));
    setWindowIcon(QIcon(Utf8(info.iconPath)));
    // Parented to the window, which deletes it; it is added to the tool bar below.
    m_titleBar = new UIWindowManager(this, info.title, info.shareFolder);
    m_titleBar->installEventFilter(this);
    m_titleBar->setMouseTracking(true);
    m_ui->toolBar->addWidget(m_titleBar);
    CheckedConnect(kTag, "title clicked", m_titleBar, &UIWindowManager::SignalTitleClicked, this,
                   &UIQt::SlotTitleClicked);
    // Starts in portrait with room for the title: for 540 by 960 the window becomes 540 by 1000.
    m_titleBar->ResizeWindow(info.portraitWidth, info.portraitHeight + m_titleHeight);
}

int UIQt::InitAboutDialog() {
    std::string android;
    std::string environment;
    // The versions come from the service; failing to get them fails Init.
    if (m_instance->GetAboutInfo(&android, &environment) != 0) {
        Log(kError, kTag, "connect daemon service failed!");
        return -1;
    }
    WindowService::Info info = WindowInfo();
    // The client must be connected to the dialog before the emits below reach it.
    m_aboutClient.Connect(&m_aboutDialog);
    emit m_aboutClient.SetSize(600, 400);
    emit m_aboutClient.SetTitle("关于");
    emit m_aboutClient.SetFontSize(14);
    // The title is the Android side's text: a line of text, whatever it begins with.
    m_aboutDialog.AddTextContent(info.title);
    emit m_aboutClient.AddContent("软件版本：" + info.version);
    // An empty version string is shown as kNoVersion.
    emit m_aboutClient.AddContent("安卓版本：" + (android.empty() ? kNoVersion : android));
    emit m_aboutClient.AddContent("环境版本：" + (environment.empty() ? kNoVersion : environment));
    emit m_aboutClient.SetIcon(info.iconPath);
    return 0;
}

// Reports only real changes. m_lastWindowState starts at 0 (no state), so an initial normal state
// is not sent. An unmapped state leaves m_lastWindowState unchanged.
void UIQt::WindowStateFunc() {
    int state = static_cast<int>(windowState());
    Log(kDebug, kTag, "window state: ", state);
    if (state == m_lastWindowState) {
        return;
    }
    auto row = WindowStateTable.find(state);
    if (row == WindowStateTable.end()) {
        return;
    }
    int reported = static_cast<int>(row->second);
    Log(kInfo, kTag, "send window state: ", reported);
    if (m_instance) {
        m_instance->ChangeWindowState(reported);
    }
    m_lastWindowState = state;
}

// Releases waiting threads and closes the about dialog in the same order as SlotCloseWindow, but
// asks the service to close the window instead of stopping it, and does not call close() itself.
void UIQt::CloseEventFunc() {
    m_frameBufferPool.Close();
    EndSaveQuestions();
    CloseAboutDialog();
    std::lock_guard<std::mutex> lock(m_instanceMutex);
    if (m_instance) {
        m_instance->CloseWindow();
    }
}

void UIQt::SlotCloseWindow() {
    if (!CheckGuiThread(kTag, "SlotCloseWindow")) {
        return;
    }
    // A frame thread waiting for a buffer, or a link thread waiting for a save path, must not
    // hold up the service's stop.
    m_frameBufferPool.Close();
    EndSaveQuestions();
    CloseAboutDialog();
    {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        if (m_instance) {
            m_instance->Stop();
        }
    }
    // With the filter removed, the window's own events raised by close() no longer reach
    // WindowEventFunc.
    removeEventFilter(this);
    Log(kInfo, kTag, "close window");
    close();
}

void UIQt::SendBackEvent() {
    std::lock_guard<std::mutex> lock(m_instanceMutex);
    if (m_instance) {
        m_instance->SendBackEvent();
        // With the input view open the first back only closes it; the second acts in the
        // application.
        if (m_imeOn) {
            m_instance->SendBackEvent();
        }
    }
}

// Returns true only when Maximize takes the window out of full screen. A Maximize click outside
// full screen, Back and FullScreen are not consumed.
bool UIQt::SlotTitleClicked(int type) {
    Log(kDebug, kTag, "get click:", type);
    switch (type) {
        case UIWindowManager::Back:
            SendBackEvent();
            return false;
        case UIWindowManager::Maximize:
            if (!IsFullScreen(m_titleBar)) {
                return false;
            }
            m_titleBar->ShowNormal();
            // The flag makes the redraw triggered next re-lay out the window even without a
            // rotation change.
            m_forceRelayout.store(true);
            emit SignalImageUpdate();
            return true;
        case UIWindowManager::FullScreen:
            m_ui->toolBar->hide();
            // With the tool bar hidden, the display is laid out again to fill the content area.
            ResizeEventFunc();
            return false;
        default:
            return false;
    }
}

void UIQt::SlotSetUpdateForce() {
    if (!CheckGuiThread(kTag, "SlotSetUpdateForce")) {
        return;
    }
    m_forceRelayout.store(true);
}

// Acts only on a visible window that is not active. It clears just the minimized bit, so a
// maximized or full-screen state is kept.
void UIQt::ActiveWindowFunc() {
    if (!CheckGuiThread(kTag, "ActiveWindowFunc")) {
        return;
    }
    if (!isVisible()) {
        return;
    }
    Log(kInfo, kTag, "window type:", static_cast<int>(windowState()));
    if (isActiveWindow()) {
        return;
    }
    activateWindow();
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void UIQt::OpenHelpLink() {
    std::string url = WindowInfo().issueUrl;
    // The URL must begin with "http", which also admits "https". A shorter string such as "" fails
    // the compare and is rejected.
    if (url.compare(0, 4, "http") != 0) {
        Log(kError, kTag, "Issue url error");
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(Utf8(url)))) {
        Log(kError, kTag, "help open link:", url, "failed");
    }
}

void UIQt::OpenShareFolder() {
    std::string path = WindowInfo().shareFolder;
    if (!QDesktopServices::openUrl(QUrl(Utf8(path)))) {
        Log(kError, kTag, "help open folder:", path, " failed");
    }
}

void UIQt::ShowAboutDialog() {
    emit m_aboutClient.Show();
}

void UIQt::CloseAboutDialog() {
    // An about dialog left open would be a window of the process still shown: the event loop,
    // and so the process that the desktop service waits for, would not end with the window.
    emit m_aboutClient.Close();
}

bool UIQt::eventFilter(QObject* watched, QEvent* event) {
    // A null object or event is consumed and logged rather than routed.
    if (watched == nullptr || event == nullptr) {
        Log(kError, kTag, "event filter errno, obj=", watched != nullptr,
            "event:", event != nullptr);
        return true;
    }
    QWidget* display = nullptr;
    {
        // The display widget is looked up only while a service and the form exist, under the same
        // lock that guards m_instance.
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        if (m_instance && m_ui != nullptr) {
            display = DisplayWidget();
        }
    }
    if (display != nullptr && watched == display) {
        DisplayMouseFunc(event);
        // A click on the picture takes the focus from the hidden text box; while the input view is
        // open, the release gives it back so keys keep reaching the input method.
        if (m_imeOn && event->type() == QEvent::MouseButtonRelease) {
            Log(kDebug, kTag, "Text ResetFocus");
            m_ui->textEdit->setFocus(Qt::OtherFocusReason);
        }
        return false;
    }
    // The text box's events, including its focus changes, go to ImeKeyEventFilter, which decides
    // whether they are consumed.
    if (m_ui != nullptr && watched == m_ui->textEdit) {
        return ImeKeyEventFilter(event);
    }
    if (watched == this) {
        return WindowEventFunc(event);
    }
    if (m_ui != nullptr && watched == m_ui->toolBar) {
        return ToolBarEventFunc(event);
    }
    return false;
}

}  // namespace Vesk
