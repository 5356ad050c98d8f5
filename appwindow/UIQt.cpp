/*
 * Main window of the Android application window: it shows the container's frames, turns host
 * mouse, wheel and keys into Android input, and runs drag-and-drop file sharing. Init builds the
 * widgets, then the proxy, whose hooks feed frames from the frame thread into m_frameBufferPool,
 * then the service object, and only then the parts that ask that service for data. A frame's id
 * comes back as the queued UIImageReady signal; ShowFrame copies the frame under m_displayMutex
 * and re-lays out the window when the rotation changes. eventFilter routes each event by the
 * watched widget: the display widget becomes touches, the text box handles input-method keys, and
 * the window and the tool bar handle keys, focus, resizing and moving. Closing ends the frame pool
 * and any pending save question before the service stops, so that no other thread keeps it
 * waiting.
 */
#include "appwindow/UIQt.h"

#include <QCursor>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>
#include <QToolBar>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>

#include "appwindow/KeyTable.h"
#include "appwindow/QtText.h"
#include "appwindow/QtUIProxy.h"
#include "appwindow/UIOpenGLWidget.h"
#include "appwindow/UIToastWindow.h"
#include "appwindow/WindowEdges.h"
#include "daemon/IVeskDaemonService.h"
#include "log/Log.h"

// Maps Qt window-state flags to the numbers passed to ChangeWindowState. Any combination that
// includes minimised maps to the same value as minimised; a combination missing from the table
// sends nothing.
const std::unordered_map<int, int> WindowStateTable = {
    {Qt::WindowNoState, 1},
    {Qt::WindowMinimized, 2},
    {Qt::WindowMinimized | Qt::WindowMaximized, 2},
    {Qt::WindowMinimized | Qt::WindowFullScreen, 2},
    {Qt::WindowMaximized, 3},
    {Qt::WindowFullScreen, 4},
};

namespace {

constexpr const char* kTag = "QT";
// The resource picture shown in the display area until the first frame arrives.
constexpr const char* kFirstPicture = ":./image/tovaren.png";
// The text shown in the about dialog for a version the daemon reports as empty.
constexpr const char* kNoVersion = "V0.0";

// Held while the service object is used from an event handler and while it is taken away.
std::mutex s_instanceMutex;
// Between a touch-down on the display widget and its touch-up; the last touched point gives the
// touch-up of a drag that leaves the widget.
bool s_touchPressed = false;
QPoint s_lastTouch;

// For string-based SIGNAL/SLOT connections, whose signatures are only checked at run time. A
// failure is logged with both signatures, and the connection is simply absent afterwards.
bool ConnectOrLog(const QObject* sender, const char* signal, const QObject* receiver,
                  const char* slot, Qt::ConnectionType type = Qt::AutoConnection) {
    if (QObject::connect(sender, signal, receiver, slot, type)) {
        return true;
    }
    Vesk::Log(Vesk::kError, kTag, "connect failed: ", signal, " to ", slot);
    return false;
}

// Until InitWindowInfo creates the title bar, the window counts as not full screen.
bool IsFullScreen(const UIWindowManager* titleBar) {
    return titleBar != nullptr &&
           titleBar->GetWindowState() == UIWindowManager::WindowState::FullScreen;
}

// Bounds from 1 up to kMaxWindowSide, both included; 0 and negative sizes are out of range.
bool SizeInRange(int32_t value) {
    return value >= 1 && value <= UIQt::kMaxWindowSide;
}

}  // namespace

// Only the form holder is made here; the widgets come from SetupUi, which Init calls.
UIQt::UIQt(QWidget* parent) : QMainWindow(parent), m_ui(new Ui_UIQt) {}

UIQt::~UIQt() {
    // A frame thread waiting for a buffer, or a link thread waiting for a save path, must not
    // hold up the service's stop.
    m_frameBufferPool.Close();
    EndSaveQuestions();
    // The service ends outside the lock: its end closes the input view, and the text box's
    // loss of the keys comes back through the event filter, which takes the lock.
    std::unique_ptr<Vesk::WindowService> instance;
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        instance = std::move(m_instance);
    }
    instance.reset();
    // The proxy goes only after the service object, which was started with a reference to it.
    delete m_uiProxy;
    m_uiProxy = nullptr;
    // A null m_ui makes eventFilter's text-box and tool-bar branches match nothing for events that
    // still arrive.
    delete m_ui;
    m_ui = nullptr;
}

// The order is fixed. The proxy must exist, with its hooks installed, before startService hands it
// to the service. The service must be in m_instance before InitWindowInfo and InitAboutDialog,
// which call it without checking. The result is -1 when no service starts or the about information
// cannot be read, and 0 otherwise.
int UIQt::Init(const ServiceFactory& startService) {
    Vesk::Log(Vesk::kInfo, kTag, "start init main window");
    // The window's own events then pass through eventFilter into WindowEventFunc.
    installEventFilter(this);
    setContextMenuPolicy(Qt::NoContextMenu);
    setMouseTracking(true);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // This is the portrait minimum; RelayoutWindow switches it to 480x310 for landscape frames and
    // back.
    setMinimumSize(270, 520);

    Vesk::Log(Vesk::kInfo, kTag, "start init ui");
    SetupUi();

    Vesk::Log(Vesk::kInfo, kTag, "start init proxy");
    InitUIProxy();
    InitInputRouting();

    Vesk::Log(Vesk::kInfo, kTag, "start application service");
    std::unique_ptr<Vesk::WindowService> service = startService(*m_uiProxy);
    if (!service) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        // It is stored under the lock because eventFilter reads m_instance under the same lock.
        m_instance = std::move(service);
    }

    Vesk::Log(Vesk::kInfo, kTag, "init UI infomation");
    InitWindowInfo(WindowInfo());

    Vesk::Log(Vesk::kInfo, kTag, "init About dailog");
    if (InitAboutDialog() != 0) {
        Vesk::Log(Vesk::kError, kTag, "init About Dailog failed!");
        return -1;
    }

    Vesk::Log(Vesk::kInfo, kTag, "init share file dailog");
    InitShareDialog();

    Vesk::Log(Vesk::kInfo, kTag, "show main window");
    show();

    Vesk::Log(Vesk::kInfo, kTag, "set use gpu");
    InitDisplayMode();

    // These are connected last, so a SignalImageUpdate or SignalShowUpdate emitted earlier in Init
    // reaches no slot.
    ConnectOrLog(this, SIGNAL(SignalShowUpdate()), this, SLOT(SlotShowUpdate()));
    ConnectOrLog(this, SIGNAL(SignalImageUpdate()), this, SLOT(SlotImageUpdate()));
    Vesk::Log(Vesk::kInfo, kTag, "qt window init over");
    return 0;
}

// Builds the form in code: a label for software drawing inside a zero-margin layout, the OpenGL
// widget and the text box in the central widget, and a fixed tool bar at the top.
void UIQt::SetupUi() {
    setObjectName("UIQt");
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
    // The text box has zero width: it is never seen, but it takes the keyboard focus while the
    // Android input view is open, and its text is what gets committed.
    m_ui->textEdit->setFixedWidth(0);
    m_ui->textEdit->installEventFilter(this);
    // m_titleHeight changes with the tool bar's visibility (see ToolBarEventFunc), so the height
    // set here is its value at setup time.
    m_ui->toolBar->setFixedHeight(m_titleHeight);
    m_ui->toolBar->setContentsMargins(0, 0, 0, 0);
    m_ui->openGLWidget->move(0, 0);
    m_ui->toolBar->installEventFilter(this);
    m_ui->toolBar->setMouseTracking(true);
    m_ui->centralWidget->setMouseTracking(true);
    m_ui->horizontalLayoutWidget->setMouseTracking(true);
    m_ui->toolBar->setAutoFillBackground(true);
}

// Any earlier proxy is deleted and replaced. The hook lambdas capture this and run on the frame
// thread, which is why they only call into m_frameBufferPool.
void UIQt::InitUIProxy() {
    delete m_uiProxy;
    m_uiProxy = new Vesk::QtUIProxy;
    ConnectOrLog(m_uiProxy, SIGNAL(UICloseWindow()), this, SLOT(SlotCloseWindow()));
    ConnectOrLog(m_uiProxy, SIGNAL(UIActiveWindow()), this, SLOT(ActiveWindowFunc()));
    ConnectShareSignals();
    ConnectOrLog(m_uiProxy, SIGNAL(UISetUpdateForce()), this, SLOT(SlotSetUpdateForce()));
    // UIImageReady is emitted by the frame thread; the proxy lives on the GUI thread, so
    // OnDisplayDataUpdate runs there.
    ConnectOrLog(m_uiProxy, SIGNAL(UIImageReady(int)), this, SLOT(OnDisplayDataUpdate(int)));
    m_uiProxy->SetAllocImageFunc(
        [this](unsigned char rotation, unsigned int width, unsigned int height,
               unsigned char** data) { return AllocFrameBuffer(rotation, width, height, data); });
    m_uiProxy->SetReleaseImageFunc([this](int id) { ReleaseFrameBuffer(id); });
}

// Before the service exists this gives a default Info.
Vesk::WindowService::Info UIQt::WindowInfo() {
    return m_instance ? m_instance->GetWindowInfo() : Vesk::WindowService::Info();
}

// Each side outside 1..kMaxWindowSide is replaced by its default through the service, and the info
// is read again, so the title bar and later layouts see the corrected sizes. The window starts at
// portrait size plus the title height.
void UIQt::InitWindowInfo(Vesk::WindowService::Info info) {
    Vesk::Log(Vesk::kDebug, kTag, "window size landscape:", info.landscapeWidth, " ",
              info.landscapeHeight);
    Vesk::Log(Vesk::kDebug, kTag, "window size portrait:", info.portraitWidth, " ",
              info.portraitHeight);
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

    setWindowTitle(Vesk::Utf8(info.title));
    setWindowIcon(QIcon(Vesk::Utf8(info.iconPath)));
    m_titleBar = new UIWindowManager(this, info.title, info.shareFolder);
    m_titleBar->installEventFilter(this);
    m_titleBar->setMouseTracking(true);
    m_ui->toolBar->addWidget(m_titleBar);
    ConnectOrLog(m_titleBar, SIGNAL(SignalTitleClicked(int)), this, SLOT(SlotTitleClicked(int)));
    m_titleBar->ResizeWindow(info.portraitWidth, info.portraitHeight + m_titleHeight);
}

// Opens its own daemon client. It returns -1 when the connection fails and leaves both strings
// untouched; otherwise both are filled and it returns 0.
int UIQt::ReadDaemonAboutInfo(std::string* android, std::string* environment) {
    Vesk::IVeskDaemonService daemon("ApplicationInstance-UIQt");
    if (daemon.Connect(-1) != 0) {
        return -1;
    }
    *android = daemon.GetAboutInfo("android:");
    *environment = daemon.GetAboutInfo("environment:");
    return 0;
}

// A failed about-info read fails Init. Size, title, font, content lines and icon travel as the
// about client's signals to the dialog it was connected to. An empty Android or environment
// version shows as kNoVersion.
int UIQt::InitAboutDialog() {
    std::string android;
    std::string environment;
    if (m_instance->GetAboutInfo(&android, &environment) != 0) {
        Vesk::Log(Vesk::kError, kTag, "connect daemon service failed!");
        return -1;
    }
    Vesk::WindowService::Info info = WindowInfo();
    m_aboutClient.Connect(&m_aboutDialog);
    emit m_aboutClient.SetSize(600, 400);
    emit m_aboutClient.SetTitle("关于");
    emit m_aboutClient.SetFontSize(14);
    // The title is the Android side's text: a line of text, whatever it begins with.
    m_aboutDialog.AddTextContent(info.title);
    emit m_aboutClient.AddContent("软件版本：" + info.version);
    emit m_aboutClient.AddContent("安卓版本：" + (android.empty() ? kNoVersion : android));
    emit m_aboutClient.AddContent("环境版本：" + (environment.empty() ? kNoVersion : environment));
    emit m_aboutClient.SetIcon(info.iconPath);
    return 0;
}

// This is the area below the title, as the title bar reports it; before the title bar exists it is
// the whole window.
QSize UIQt::ContentSize() const {
    if (m_titleBar == nullptr) {
        return size();
    }
    return QSize(m_titleBar->GetContentWidth(), m_titleBar->GetContentHeight());
}

QWidget* UIQt::DisplayWidget() const {
    if (m_useGpu) {
        return m_ui->openGLWidget;
    }
    return m_ui->label;
}

// With OpenGL, LayoutDisplay already sizes the widget to the picture, so the whole widget is the
// picture. An empty rect, from a label with no pixmap, contains no point, so nothing is sent as a
// touch or a swipe.
QRect UIQt::PictureRect() const {
    if (m_useGpu) {
        return m_ui->openGLWidget->rect();
    }
    // Where the label draws its picture: centred in its contents, at the picture's own size.
    QLabel* label = m_ui->label;
    QPixmap shown = label->pixmap(Qt::ReturnByValue);
    if (shown.isNull()) {
        return QRect();
    }
    return QStyle::alignedRect(QGuiApplication::layoutDirection(), label->alignment(),
                               shown.size() / shown.devicePixelRatio(), label->contentsRect());
}

// The render check needs a current context, so the OpenGL widget's context is made current first.
// The mode chosen here holds for the window's lifetime. Setting the forced re-layout makes the
// first frame re-lay out even when its rotation equals the last one recorded.
void UIQt::InitDisplayMode() {
    UIOpenGLWidget* gl = m_ui->openGLWidget;
    // Only a valid context is made current; without one CheckGpuRender answers false at once.
    if (gl->isValid()) {
        gl->makeCurrent();
    }
    m_useGpu = UIOpenGLWidget::CheckGpuRender();
    m_forceRelayout.store(true);

    QImage first(kFirstPicture);
    QSize content = ContentSize();
    if (m_useGpu) {
        m_ui->label->hide();
        gl->installEventFilter(this);
        gl->setMouseTracking(true);
        gl->resize(content);
        gl->SetImage(first.convertToFormat(QImage::Format_RGBA8888));
        if (m_instance) {
            // The service learns the display size at once, before any frame arrives.
            m_instance->SetWindowSize(gl->width(), gl->height());
        }
    } else {
        gl->hide();
        m_ui->label->installEventFilter(this);
        // The label centres the picture, scaled to the content area in its own shape, between
        // bars: stretched to the label it would be drawn out of shape, and the touches on it
        // would miss what they point at.
        m_ui->label->setScaledContents(false);
        m_ui->label->setMouseTracking(true);
        ShowSoftwarePicture(QPixmap::fromImage(first).scaled(content, Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
    }
}

// Called on the frame thread through the proxy's allocate hook.
int UIQt::AllocFrameBuffer(unsigned char rotation, unsigned int width, unsigned int height,
                           unsigned char** data) {
    return m_frameBufferPool.Alloc(rotation, width, height, data);
}

void UIQt::ReleaseFrameBuffer(int id) {
    m_frameBufferPool.Release(id);
}

void UIQt::OnDisplayDataUpdate(int buffId) {
    // Runs on the GUI thread. The pool passes the buffer with this id to ShowFrame.
    m_frameBufferPool.Show(buffId, [this](const Vesk::FrameBuffer& buffer) { ShowFrame(buffer); });
}

// Returns true when it re-laid out. exchange both reads and clears the force flag, so one forced
// request causes one re-layout. Example: rotation 1 after rotation 1 with no force returns false;
// rotation 0 after 1 tells the service and re-lays out. In full screen the display is refitted
// inside the screen; otherwise the window takes its landscape or portrait size.
bool UIQt::RelayoutForRotation(uint8_t rotation) {
    bool force = m_forceRelayout.exchange(false);
    if (rotation == m_lastRotation && !force) {
        return false;
    }
    m_lastRotation = rotation;
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        if (m_instance) {
            m_instance->SetRotation(rotation);
        }
    }
    if (IsFullScreen(m_titleBar)) {
        ResizeEventFunc();
    } else {
        RelayoutWindow();
    }
    return true;
}

void UIQt::ShowFrame(const Vesk::FrameBuffer& buffer) {
    // The frame's size is recorded before the re-layout, because RelayoutWindow chooses landscape
    // or portrait from m_frameWidth > m_frameHeight.
    m_frameRotation = buffer.rotation;
    m_frameWidth = static_cast<int32_t>(buffer.width);
    m_frameHeight = static_cast<int32_t>(buffer.height);
    RelayoutForRotation(m_frameRotation);

    // m_image and m_pixmap are written only with m_displayMutex held, as SlotShowUpdate reads them
    // under the same lock.
    std::lock_guard<std::mutex> lock(m_displayMutex);
    // The one copy per frame: it cuts the row padding and is all a later redraw reads, since
    // the pooled buffer goes back to the frame thread when this returns.
    m_image = buffer.image.copy(0, 0, m_frameWidth, m_frameHeight);
    if (m_useGpu) {
        m_ui->openGLWidget->SetImage(m_image);
    } else {
        PrepareSoftwarePicture(false);
        ShowSoftwarePicture(m_pixmap);
    }
}

// Scales m_image into m_pixmap, keeping the frame's shape inside the content area. For a landscape
// frame of full-HD size, the portrait window size stands in for the frame size; exactFullHd
// decides whether that means exactly 1920x1080 or at least that size. When both of those sides are
// smaller than the content area, the cheaper fast scaling is used. Example: a 1280x720 frame in
// 1600x1000 content scales fast. Portrait frames always scale smoothly.
void UIQt::PrepareSoftwarePicture(bool exactFullHd) {
    int32_t width = m_frameWidth;
    int32_t height = m_frameHeight;
    QSize content = ContentSize();
    bool smooth = true;
    if (width > height) {
        bool fullHd =
            exactFullHd ? (width == 1920 && height == 1080) : (width >= 1920 && height >= 1080);
        if (fullHd) {
            Vesk::WindowService::Info info = WindowInfo();
            width = info.portraitWidth;
            height = info.portraitHeight;
        }
        if (width < content.width() && height < content.height()) {
            smooth = false;
        }
    }
    m_pixmap = QPixmap::fromImage(m_image).scaled(
        content, Qt::KeepAspectRatio, smooth ? Qt::SmoothTransformation : Qt::FastTransformation);
    // The service is told the size only when the scaled picture's size has changed.
    if (m_pixmap.width() != m_pixmapWidth || m_pixmap.height() != m_pixmapHeight) {
        m_pixmapWidth = m_pixmap.width();
        m_pixmapHeight = m_pixmap.height();
        if (m_instance) {
            m_instance->SetWindowSize(m_pixmapWidth, m_pixmapHeight);
        }
    }
}

void UIQt::ShowSoftwarePicture(const QPixmap& picture) {
    // Centred as the OpenGL display centres its widget, halves rounded down on the left and at
    // the top (the label's own centring rounds the other way for odd sizes): the label's
    // contents are exactly the picture's place.
    QLabel* label = m_ui->label;
    QSize room = label->size();
    QSize size = picture.size() / picture.devicePixelRatio();
    // Example: a 400x300 picture in an 801x600 label gets margins left 200, right 201, top 150,
    // bottom 150.
    int left = std::max(0, (room.width() - size.width()) / 2);
    int top = std::max(0, (room.height() - size.height()) / 2);
    label->setContentsMargins(left, top, std::max(0, room.width() - size.width() - left),
                              std::max(0, room.height() - size.height() - top));
    label->setPixmap(picture);
}

void UIQt::SlotImageUpdate() {
    // Before the first frame there is nothing to redraw.
    if (m_image.isNull()) {
        Vesk::Log(Vesk::kInfo, kTag, "image is null");
        return;
    }
    // In the normal and maximised states the resize event of a re-layout redraws again.
    if (RelayoutForRotation(m_frameRotation) && !IsFullScreen(m_titleBar)) {
        return;
    }
    if (!m_useGpu) {
        std::lock_guard<std::mutex> lock(m_displayMutex);
        // Full HD is judged exactly here, unlike the at-least test ShowFrame uses.
        PrepareSoftwarePicture(true);
    }
    // The drawing itself happens in SlotShowUpdate.
    emit SignalShowUpdate();
}

void UIQt::SlotShowUpdate() {
    std::lock_guard<std::mutex> lock(m_displayMutex);
    if (m_useGpu) {
        m_ui->openGLWidget->SetImage(m_image);
    } else {
        ShowSoftwarePicture(m_pixmap);
    }
}

// A landscape frame selects the landscape size and minimum, and anything else the portrait ones.
// The window gets the title height added, while the layout widget gets only the content size.
void UIQt::RelayoutWindow() {
    if (m_titleBar == nullptr) {
        return;
    }
    Vesk::WindowService::Info info = WindowInfo();
    int width = info.portraitWidth;
    int height = info.portraitHeight;
    if (m_frameWidth > m_frameHeight) {
        setMinimumSize(480, 310);
        width = info.landscapeWidth;
        height = info.landscapeHeight;
    } else {
        setMinimumSize(270, 520);
    }
    m_titleBar->ResizeWindow(width, height + m_titleHeight);
    m_ui->horizontalLayoutWidget->resize(width, height);
}

// Called for window resizes and for full-screen changes. With OpenGL it fits the widget to the
// frame and reports the widget's size to the service; in software the label area follows the
// content and the picture is scaled again. It always returns 0.
int UIQt::ResizeEventFunc() {
    if (m_titleBar == nullptr) {
        return 0;
    }
    QSize content = ContentSize();
    if (m_useGpu) {
        UIOpenGLWidget* gl = m_ui->openGLWidget;
        gl->LayoutDisplay(
            static_cast<unsigned>(content.width()), static_cast<unsigned>(content.height()),
            static_cast<int>(m_titleBar->GetWindowState()), static_cast<unsigned>(m_frameWidth),
            static_cast<unsigned>(m_frameHeight));
        if (m_instance) {
            m_instance->SetWindowSize(gl->width(), gl->height());
        }
    } else {
        m_ui->horizontalLayoutWidget->resize(content);
        SlotImageUpdate();
    }
    RestoreImeFocus();
    return 0;
}

void UIQt::RestoreImeFocus() {
    // Layout changes can move the focus away from the text box while the input view is open.
    if (m_imeOn) {
        m_ui->textEdit->setFocus(Qt::OtherFocusReason);
    }
}

void UIQt::WindowStateFunc() {
    int state = static_cast<int>(windowState());
    Vesk::Log(Vesk::kDebug, kTag, "window state: ", state);
    // Only changes are sent. m_lastWindowState is updated only after a send, so an unlisted state
    // leaves the last sent one in place.
    if (state == m_lastWindowState) {
        return;
    }
    auto row = WindowStateTable.find(state);
    if (row == WindowStateTable.end()) {
        return;
    }
    Vesk::Log(Vesk::kInfo, kTag, "send window state: ", row->second);
    if (m_instance) {
        m_instance->ChangeWindowState(row->second);
    }
    m_lastWindowState = state;
}

// Same order as the destructor, so that no waiting thread holds up the close.
void UIQt::CloseEventFunc() {
    m_frameBufferPool.Close();
    EndSaveQuestions();
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (m_instance) {
        m_instance->CloseWindow();
    }
}

// Show and hide are passed on so the tool bar still handles them, after m_titleHeight has followed
// them. Mouse events go to TitleBarMouseFunc, which decides whether they are consumed.
bool UIQt::ToolBarEventFunc(QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            Vesk::Log(Vesk::kDebug, kTag, "title show");
            m_titleHeight = kTitleHeight;
            return false;
        case QEvent::Hide:
            Vesk::Log(Vesk::kDebug, kTag, "title hide");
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

// A touch starts only with a press on the picture. Moves are sent only while a touch is down and
// on the picture, and a release or leaving the widget ends it. Press sends action 1, release 0 and
// move 2. Example: picture at x 100, width 400: a press at (150,30) becomes (50,30); one at
// (90,30) becomes (-10,30), which is off the picture and sends nothing.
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
    // Leaving the widget mid-drag produces the touch-up at the last point sent.
    if (type == QEvent::Leave) {
        if (s_touchPressed) {
            s_touchPressed = false;
            m_instance->SendTouch(0, s_lastTouch.x(), s_lastTouch.y());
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
                s_touchPressed = true;
                s_lastTouch = p;
            }
            break;
        case QEvent::MouseButtonRelease:
            // A drag that ends off the picture ends where it last was on it.
            if (onPicture) {
                m_instance->SendTouch(0, p.x(), p.y());
            } else if (s_touchPressed) {
                m_instance->SendTouch(0, s_lastTouch.x(), s_lastTouch.y());
            }
            s_touchPressed = false;
            // The Android input method shows its composition near the touched point.
            m_ui->textEdit->move(mapFromGlobal(QCursor::pos()));
            break;
        case QEvent::MouseButtonDblClick:
            if (onPicture) {
                // Qt delivers the second press of a double click as this event, so it is sent as a
                // whole tap, press then release.
                m_instance->SendTouch(1, p.x(), p.y());
                m_instance->SendTouch(0, p.x(), p.y());
            }
            break;
        default:  // move: hover sends nothing
            if (s_touchPressed && onPicture) {
                m_instance->SendTouch(2, p.x(), p.y());
                s_lastTouch = p;
            }
            break;
    }
}

// The point is relative to the window's top-left corner.
int UIQt::HitRegion(QPoint p) const {
    return Vesk::HitRegion(p.x(), p.y(), width(), height());
}

void UIQt::SetEdgeCursor(int region) {
    // Inside, and any region not listed, keeps the arrow cursor, which DisplayMouseFunc reads as
    // "no resize in progress".
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (region) {
        case Vesk::EdgeRegion::TopLeft:
        case Vesk::EdgeRegion::BottomRight:
            shape = Qt::SizeFDiagCursor;
            break;
        case Vesk::EdgeRegion::TopRight:
        case Vesk::EdgeRegion::BottomLeft:
            shape = Qt::SizeBDiagCursor;
            break;
        case Vesk::EdgeRegion::Top:
        case Vesk::EdgeRegion::Bottom:
            shape = Qt::SizeVerCursor;
            break;
        case Vesk::EdgeRegion::Left:
        case Vesk::EdgeRegion::Right:
            shape = Qt::SizeHorCursor;
            break;
        default:
            break;
    }
    setCursor(shape);
}

void UIQt::AspectResize(QRect& rect, QPoint delta, int region) {
    // QRect's right and bottom are inclusive (left + width - 1); setCoords reads them back the
    // same way, so an unchanged EdgeRect gives back the same rect.
    Vesk::EdgeRect edges{rect.left(), rect.top(), rect.right(), rect.bottom()};
    Vesk::AspectResize(edges, delta.x(), delta.y(), region);
    rect.setCoords(edges.left, edges.top, edges.right, edges.bottom);
}

void UIQt::MouseMoveFunc() {
    QPoint cursor = QCursor::pos();
    if (!m_resizing) {
        // Without a drag in progress only the cursor shape changes, to show which edge a press
        // would resize.
        SetEdgeCursor(HitRegion(cursor - geometry().topLeft()));
        return;
    }
    // Every step starts again from the geometry at the press, so rounding does not accumulate.
    QRect rect = m_pressGeometry;
    AspectResize(rect, cursor - m_pressPos, m_pressRegion);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect available = screen->availableGeometry();
        // A step that would make the window taller than the primary screen's available area is
        // dropped; the window keeps its last size.
        if (rect.bottom() - rect.top() > available.bottom() - available.top()) {
            return;
        }
    }
    m_titleBar->SetWindowGeometry(rect);
}

void UIQt::FullScreenTitleFollowsCursor() {
    int y = QCursor::pos().y();
    bool titleShown = m_ui->toolBar->isVisible();
    // The title bar appears when the cursor reaches row 0 and hides once it goes below
    // kTitleHeight. In between nothing changes, so the bar stays while the pointer is on it.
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

// In full screen, mouse events only drive the title bar's visibility and are not consumed. A press
// on an edge starts a resize from the geometry at the press, and a press inside only records it.
// Press and release are consumed; a move is passed on.
bool UIQt::MainWindowMouseFunc(QMouseEvent* event) {
    if (m_titleBar == nullptr) {
        return false;
    }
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
            m_resizing = m_pressRegion != Vesk::EdgeRegion::Inside;
            return true;
        case QEvent::MouseButtonRelease:
            m_resizing = false;
            setCursor(Qt::ArrowCursor);
            return true;
        case QEvent::MouseMove:
            MouseMoveFunc();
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
            // A right press is passed on and starts neither a move nor a resize.
            if (event->button() == Qt::RightButton) {
                return false;
            }
            QPoint screenPos = event->screenPos().toPoint();
            // Keeping the press's offset from the window corner keeps the grabbed point under the
            // cursor while the window moves.
            m_moveOffset = screenPos - pos();
            m_moving = true;
            m_pressGeometry = geometry();
            m_pressPos = screenPos;
            // The tool bar spans the window's top: its coordinates are the window's.
            m_pressRegion = HitRegion(event->pos());
            if (m_pressRegion != Vesk::EdgeRegion::Inside) {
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
            // A double click on the title enters full screen with the title hidden.
            m_ui->toolBar->hide();
            m_titleBar->ShowFullScreen();
            ResizeEventFunc();
            return true;
        case QEvent::MouseMove:
            if (m_moving) {
                setCursor(Qt::SizeAllCursor);
                QPoint to = event->screenPos().toPoint() - m_moveOffset;
                m_titleBar->MoveWindow(to.x(), to.y(), width(), height());
            } else {
                MouseMoveFunc();
            }
            return true;
        default:
            return false;
    }
}

// ---- Input routing ----

namespace {

// The X11 Lock bit of a key event's native modifiers: the host's caps-lock state before the
// event.
constexpr quint32 kX11LockMask = 0x2;
// A wheel notch: 120 eighths of a degree, 15 degrees.
constexpr int kDegreesPerNotch = 15;

}  // namespace

void UIQt::InitInputRouting() {
    // Each change of the text box's text is committed by SendInputImeData; the proxy's signals
    // open and close the input view.
    ConnectOrLog(m_ui->textEdit, SIGNAL(textChanged()), this, SLOT(SendInputImeData()));
    ConnectOrLog(m_uiProxy, SIGNAL(UIStartInputIme()), this, SLOT(SlotStartInputIme()));
    ConnectOrLog(m_uiProxy, SIGNAL(UIStopInputIme()), this, SLOT(SlotStopInputIme()));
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
                // Focus returning to the window resumes the display and makes the next key sync
                // caps lock.
                m_instance->PauseDisplay(false);
            }
            Vesk::Log(Vesk::kDebug, kTag, "focus in");
            m_capsSyncPending.store(true);
            return false;
        case QEvent::FocusOut:
            if (m_instance) {
                // The window losing focus sends this key event and consumes the focus change.
                m_instance->SendKey(2, 0);
            }
            return true;
        case QEvent::Resize:
            Vesk::Log(Vesk::kDebug, kTag, "UIQt::WindowEventFunc ResizeEventFunc");
            ResizeEventFunc();
            return false;
        case QEvent::Close:
            CloseEventFunc();
            // false lets the close go on after the service has been told.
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

// Every key is consumed, even with no service. The first key after focus returns first brings the
// Android caps-lock state in line with the host. Example: host caps on (Lock bit set) and the key
// is Caps Lock: the sync sends 0, the state after the toggle, and the key itself is not sent.
// Pause is dropped. Press sends action 0, release 1.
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
    // Only the press leaves full screen; both press and release still go to Android.
    if (action == 0 && IsFullScreen(m_titleBar)) {
        LeaveFullScreen();
    }
    m_instance->SendKey(action, Qt::Key_Escape);
}

void UIQt::LeaveFullScreen() {
    m_ui->toolBar->show();
    m_titleBar->ShowNormal();
    // The forced re-layout makes SlotImageUpdate re-lay out even though the rotation has not
    // changed.
    m_forceRelayout.store(true);
    emit SignalImageUpdate();
}

// false lets the text box handle the event itself. A key that Qt cannot identify sends the same
// key event as a window focus loss and is still left to the text box. Releases are always
// consumed, after routing.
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
                Vesk::Log(Vesk::kDebug, kTag, "Unknown Key down");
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

// Returns true when the key is consumed. The modifiers are compared exactly, so Ctrl+Shift matches
// neither of the Ctrl and Alt branches. Alt combinations go to Android and also to the text box.
// Edit keys are sent once, on the press. Any other key is left to the text box, whose text change
// is then committed.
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
    if (Vesk::IsImeEditKey(key)) {
        if (action == 0) {
            m_instance->SendInputImeKey(key);
        }
        return true;
    }
    if (Vesk::IsForwardedSpecialKey(key)) {
        m_instance->SendKey(action, key);
        return true;
    }
    return false;
}

void UIQt::SendInputImeData() {
    QByteArray text = m_ui->textEdit->toPlainText().toUtf8();
    // The empty-text call that clear() causes ends here.
    if (text.isEmpty()) {
        return;
    }
    if (m_instance) {
        // The UTF-8 bytes are passed with their length, so a zero byte in the text does not cut it
        // short.
        m_instance->SendInputImeText(std::string(text.constData(), text.size()));
    }
    m_ui->textEdit->clear();  // fires this slot again with an empty text
}

void UIQt::SlotStartInputIme() {
    Vesk::Log(Vesk::kInfo, kTag, "Start Input");
    // ImeKeyEventFilter gives the focus to the text box only while this flag is set.
    m_imeOn = true;
    m_ui->textEdit->setFocus(Qt::OtherFocusReason);
}

void UIQt::SlotStopInputIme() {
    Vesk::Log(Vesk::kInfo, kTag, "Stop Input");
    m_imeOn = false;
    m_ui->textEdit->clearFocus();
}

// Every wheel event is consumed. angleDelta counts eighths of a degree, and a pixel delta, where
// present, is used as it stands. Example: angle y 120 gives dy 15, 1 notch; 60 gives 8 degrees
// (7.5 rounded), then 0.53, rounded to 1; 40 gives 5, then 0.33, rounded to 0 and then forced to
// 1. The position is relative to the picture.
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

// ---- End of input routing ----

void UIQt::SlotCloseWindow() {
    // A frame thread waiting for a buffer, or a link thread waiting for a save path, must not
    // hold up the service's stop.
    m_frameBufferPool.Close();
    // The order is the same as in the destructor, so that no waiting thread keeps Stop from
    // returning.
    EndSaveQuestions();
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        if (m_instance) {
            m_instance->Stop();
        }
    }
    // With the filter gone, the Close event that close() sends skips WindowEventFunc, so
    // CloseEventFunc does not call the service again after Stop.
    removeEventFilter(this);
    Vesk::Log(Vesk::kInfo, kTag, "close window");
    close();
}

void UIQt::SendBackEvent() {
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (m_instance) {
        m_instance->SendBackEvent();
        // With the input view open the first back only closes it; the second acts in the
        // application.
        if (m_imeOn) {
            m_instance->SendBackEvent();
        }
    }
}

// The answer is only informative; the title bar's signal ignores it. Maximise acts only in full
// screen, where it restores the normal window and forces a re-layout. Full screen hides the title
// and refits the display.
bool UIQt::SlotTitleClicked(int type) {
    Vesk::Log(Vesk::kDebug, kTag, "get click:", type);
    switch (type) {
        case UIWindowManager::Back:
            SendBackEvent();
            return false;
        case UIWindowManager::Maximize:
            if (!IsFullScreen(m_titleBar)) {
                return false;
            }
            m_titleBar->ShowNormal();
            m_forceRelayout.store(true);
            emit SignalImageUpdate();
            return true;
        case UIWindowManager::FullScreen:
            m_ui->toolBar->hide();
            ResizeEventFunc();
            return false;
        default:
            return false;
    }
}

void UIQt::SlotSetUpdateForce() {
    // The next image update re-lays out even if the rotation is unchanged.
    m_forceRelayout.store(true);
}

void UIQt::ActiveWindowFunc() {
    // A hidden window is not activated.
    if (!isVisible()) {
        return;
    }
    Vesk::Log(Vesk::kInfo, kTag, "window type:", static_cast<int>(windowState()));
    if (isActiveWindow()) {
        return;
    }
    activateWindow();
    // Only the minimised bit is cleared, so a maximised or full-screen window comes back as it
    // was.
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void UIQt::OpenHelpLink() {
    std::string url = WindowInfo().issueUrl;
    // Only a URL starting with "http" (which includes https) is opened; anything else is logged
    // and ignored.
    if (url.compare(0, 4, "http") != 0) {
        Vesk::Log(Vesk::kError, kTag, "Issue url error");
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(Vesk::Utf8(url)))) {
        Vesk::Log(Vesk::kError, kTag, "help open link:", url, "failed");
    }
}

void UIQt::OpenShareFolder() {
    std::string path = WindowInfo().shareFolder;
    // A failure to open the share folder is only logged.
    if (!QDesktopServices::openUrl(QUrl(Vesk::Utf8(path)))) {
        Vesk::Log(Vesk::kError, kTag, "help open folder:", path, " failed");
    }
}

void UIQt::ShowAboutDialog() {
    emit m_aboutClient.Show();
}

bool UIQt::eventFilter(QObject* watched, QEvent* event) {
    // A call with a null object or a null event is logged and consumed.
    if (watched == nullptr || event == nullptr) {
        Vesk::Log(Vesk::kError, kTag, "event filter errno, obj=", watched != nullptr,
                  "event:", event != nullptr);
        return true;
    }
    QWidget* display = nullptr;
    {
        // The display widget is looked up only while a service and a form exist, under the
        // instance lock.
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        if (m_instance && m_ui != nullptr) {
            display = DisplayWidget();
        }
    }
    if (display != nullptr && watched == display) {
        DisplayMouseFunc(event);
        // Touching the display can take the focus from the text box, so it is handed back after
        // each release while the input view is open.
        if (m_imeOn && event->type() == QEvent::MouseButtonRelease) {
            Vesk::Log(Vesk::kDebug, kTag, "Text ResetFocus");
            m_ui->textEdit->setFocus(Qt::OtherFocusReason);
        }
        // Events on the display widget are never consumed; the widget still gets them.
        return false;
    }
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

// ---- file sharing ----

namespace {

// The user-facing refusal and failure messages shown in the failure toast.
constexpr const char* kTooManyFiles = "暂不支持一次超过9个文件";
constexpr const char* kUnsupportedFormat = "文件格式不支持";
constexpr const char* kFileTooLarge = "暂不支持发送超过1G大小文件";
constexpr const char* kEmptyFile = "暂不支持发送空文件";
constexpr const char* kNotAllPictures = "暂不支持非图片类型多文件";
constexpr const char* kShareFailed = "传输失败";
// The MIME formats a drag can carry: a file URL list, or plain text.
constexpr const char* kUrlList = "text/uri-list";
constexpr const char* kPlainText = "text/plain";
// Proposed for an incoming file whose name says nothing.
constexpr const char* kNeutralSaveName = "download";

bool StartsWith(const QString& text, const char* prefix) {
    return text.startsWith(QLatin1String(prefix), Qt::CaseSensitive);
}

// The refusal of one dropped file by its size, or "".
const char* SizeRefusal(qint64 size) {
    // The limit itself is allowed; only a size above it is refused. A size of 0 is refused
    // separately.
    if (size > UIQt::kMaxShareFileBytes) {
        return kFileTooLarge;
    }
    if (size == 0) {
        return kEmptyFile;
    }
    // An empty string means the size is acceptable.
    return "";
}

}  // namespace

// Only the last path component is proposed, so the proposal cannot pick a folder. Example:
// "a/b/photo.jpg" gives "photo.jpg"; "dir/", "." and ".." give the neutral name.
std::string UIQt::SaveNameFor(const std::string& proposed) {
    size_t slash = proposed.find_last_of('/');
    std::string name = slash == std::string::npos ? proposed : proposed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return kNeutralSaveName;
    }
    return name;
}

void UIQt::ConnectShareSignals() {
    // The save-path question goes through a function hook, not a signal, and GetUserSavePath fills
    // in the answer.
    m_uiProxy->SetSavePathFunc([this](const std::string* fileName, std::string* result) {
        GetUserSavePath(fileName, result);
    });
    ConnectOrLog(m_uiProxy, SIGNAL(UIUpdateShareResult(int, const QString&)), this,
                 SLOT(SlotUpdateShareResult(int, const QString&)));
    // Progress updates and share results reach the progress and failure toasts through these
    // slots.
    ConnectOrLog(m_uiProxy, SIGNAL(UIUpdateProgress(unsigned int)), this,
                 SLOT(SlotUpdateProgress(unsigned int)));
}

void UIQt::InitShareDialog() {
    m_progressToast = std::make_unique<UIToastWindow>("文件共享", "传输中...", "取消", 100, this);
    // The progress toast is put into the same cancelled state that SlotUpdateShareResult leaves it
    // in after each share.
    m_progressToast->Cancel();
    m_failureToast = std::make_unique<UIToastWindow>(kShareFailed, this);
    ConnectOrLog(m_progressToast.get(), SIGNAL(Canceled()), this, SLOT(SlotProgressCanceled()));
    ConnectOrLog(this, SIGNAL(SignalShowProgressWindow(QString)), this,
                 SLOT(SlotProgressWindowShow(QString)));
}

void UIQt::dragEnterEvent(QDragEnterEvent* event) {
    if (event == nullptr) {
        Vesk::Log(Vesk::kError, kTag, "ui drag event is null");
        return;
    }
    const QMimeData* data = event->mimeData();
    if (data == nullptr) {
        return;
    }
    // A URL list takes precedence over plain text.
    if (data->hasFormat(kUrlList)) {
        CheckDragFiles(event);
        return;
    }
    if (data->hasFormat(kPlainText)) {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        // Plain text is offered to the service as one item of the plain-text type.
        if (m_instance && m_instance->CheckSupportShareFile(kPlainText, 1) == 0) {
            m_dragAccepted = true;
            event->acceptProposedAction();
        }
    }
}

// A refused drag is still accepted, so that its drop can show m_dragError. A single file is
// refused when it is a directory-like inode type or fails the size test. With several files every
// one must be an image within the size limit, and the first failure stops the loop. The service is
// asked about the last file's type together with the count: for example, three images are checked
// as the third one's type, with count 3.
void UIQt::CheckDragFiles(QDragEnterEvent* event) {
    m_dragAccepted = false;
    m_dragError.clear();
    QList<QUrl> urls = event->mimeData()->urls();
    int count = urls.size();
    if (count > kMaxShareFiles) {
        m_dragError = kTooManyFiles;
        event->acceptProposedAction();
        return;
    }
    // An empty list has nothing to offer: the drag is not taken.
    if (count == 0) {
        return;
    }
    QString typeName;
    if (count == 1) {
        QString path = urls.front().toLocalFile();
        typeName = m_mimeDatabase.mimeTypeForFile(path).name();
        if (StartsWith(typeName, "inode/")) {
            m_dragError = kUnsupportedFormat;
        } else {
            m_dragError = SizeRefusal(QFileInfo(path).size());
        }
    } else {
        for (const QUrl& url : urls) {
            QString path = url.toLocalFile();
            typeName = m_mimeDatabase.mimeTypeForFile(path).name();
            if (!StartsWith(typeName, "image/")) {
                Vesk::Log(Vesk::kDebug, kTag, "not support, file:", path.toStdString());
                m_dragError = kNotAllPictures;
            } else {
                m_dragError = SizeRefusal(QFileInfo(path).size());
            }
            if (!m_dragError.empty()) {
                break;
            }
        }
    }
    if (!m_dragError.empty()) {
        // Taken, so that the drop shows the message.
        event->acceptProposedAction();
        return;
    }
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (m_instance && m_instance->CheckSupportShareFile(typeName.toStdString(),
                                                        static_cast<uint32_t>(count)) == 0) {
        m_dragAccepted = true;
        event->acceptProposedAction();
    }
}

// A drag that was not accepted shows its recorded refusal. A URL drop sends every file with its
// path, type and size; if sharing starts, the progress window shows the first file's path. A text
// drop sends the text. A non-zero result from either shows the share-failed toast.
void UIQt::dropEvent(QDropEvent* event) {
    Vesk::Log(Vesk::kDebug, kTag, "drag drop");
    if (event == nullptr) {
        Vesk::Log(Vesk::kError, kTag, "ui drop event is null");
        return;
    }
    if (!m_dragAccepted) {
        ShowFailureToast(m_dragError, kShareTipMs);
        return;
    }
    const QMimeData* data = event->mimeData();
    if (data != nullptr && data->hasFormat(kUrlList)) {
        std::vector<Vesk::ShareFileItem> files;
        for (const QUrl& url : data->urls()) {
            QString path = url.toLocalFile();
            Vesk::ShareFileItem item;
            item.filePath = path.toStdString();
            item.mimeType = m_mimeDatabase.mimeTypeForFile(path).name().toStdString();
            // The size is cast to 32 bits when the item is built.
            item.fileSize = static_cast<uint32_t>(QFileInfo(path).size());
            files.push_back(std::move(item));
        }
        if (files.empty()) {
            return;
        }
        int result = -1;
        {
            std::lock_guard<std::mutex> lock(s_instanceMutex);
            if (m_instance) {
                result = m_instance->ShareFilesToGuest(files);
            }
        }
        if (result != 0) {
            ShowFailureToast(kShareFailed, kShareTipMs);
            return;
        }
        event->acceptProposedAction();
        emit SignalShowProgressWindow(Vesk::Utf8(files.front().filePath));
    } else if (data != nullptr && data->hasFormat(kPlainText)) {
        int result = -1;
        {
            std::lock_guard<std::mutex> lock(s_instanceMutex);
            if (m_instance) {
                result = m_instance->ShareContextToGuest(data->text().toStdString());
            }
        }
        if (result != 0) {
            ShowFailureToast(kShareFailed, kShareTipMs);
            return;
        }
        event->acceptProposedAction();
    } else {
        Vesk::Log(Vesk::kError, kTag, "not support type");
    }
}

// The failure toast is centred on the window and closes itself after timeMs milliseconds.
void UIQt::ShowFailureToast(const std::string& text, int timeMs) {
    if (!m_failureToast) {
        return;
    }
    m_failureToast->SetText(text);
    m_failureToast->MoveCenterTo(x() + width() / 2, y() + height() / 2);
    m_failureToast->Show();
    m_failureToast->Close(static_cast<unsigned int>(timeMs));
}

void UIQt::SlotProgressWindowShow(const QString& filePath) {
    Vesk::Log(Vesk::kInfo, kTag, "share file:", filePath.toStdString());
    if (!m_progressToast) {
        return;
    }
    // The path is kept as the toast's context, and SlotProgressCanceled cancels by it.
    m_progressToast->SetContext(filePath.toStdString());
    m_progressToast->MoveCenterTo(x() + width() / 2, y() + height() / 2);
    m_progressToast->Show();
}

void UIQt::SlotUpdateProgress(unsigned int progress) {
    if (m_progressToast) {
        m_progressToast->UpdateProgress(progress);
    }
}

void UIQt::SlotUpdateShareResult(int result, const QString& description) {
    // After a user cancel (the cancel button, or no save path chosen) a failed result shows no
    // toast. The flag is cleared for every result, whether success or failure.
    if (result != 0 && !m_shareCanceled) {
        ShowFailureToast(description.toStdString(), kShareTipMs);
    }
    m_shareCanceled = false;
    if (m_progressToast) {
        m_progressToast->Cancel();
    }
}

void UIQt::SlotProgressCanceled() {
    m_shareCanceled = true;
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (m_instance && m_progressToast) {
        // The share being cancelled is identified by the path the progress toast shows.
        m_instance->CancelShareFile(m_progressToast->GetContext());
    }
}

void UIQt::EndSaveQuestions() {
    if (m_uiProxy != nullptr) {
        m_uiProxy->CloseSavePath();
    }
    // A save dialog still open goes with the window, nothing chosen.
    for (QFileDialog* dialog : findChildren<QFileDialog*>()) {
        // A rejected dialog makes getSaveFileName return an empty name, and GetUserSavePath then
        // answers with an empty result.
        dialog->reject();
    }
}

// A null result pointer leaves nothing to answer. An empty choice clears the result and marks the
// share as cancelled, so the failure that follows shows no toast. A chosen path opens the progress
// window and is returned as UTF-8 text.
void UIQt::GetUserSavePath(const std::string* fileName, std::string* result) {
    if (result == nullptr) {
        return;
    }
    std::string proposed = fileName != nullptr ? *fileName : std::string();
    // Android names the file; where it goes on the host is the user's choice alone.
    QString chosen = QFileDialog::getSaveFileName(this, QString::fromUtf8("另存为"),
                                                  Vesk::Utf8(SaveNameFor(proposed)), QString());
    Vesk::Log(Vesk::kDebug, kTag, "qFilePath:", chosen.toStdString());
    Vesk::Log(Vesk::kDebug, kTag, "fileName:", proposed);
    if (chosen.isEmpty()) {
        Vesk::Log(Vesk::kDebug, kTag, "user select save path failed");
        m_shareCanceled = true;
        result->clear();
        return;
    }
    Vesk::Log(Vesk::kDebug, kTag, "file:", chosen.toStdString());
    emit SignalShowProgressWindow(chosen);
    *result = chosen.toStdString();
}
