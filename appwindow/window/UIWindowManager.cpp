// The window's title bar: its buttons, its menu and its title.
#include "appwindow/window/UIWindowManager.h"

#include <unistd.h>

#include <QAction>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>

#include "appwindow/dialogs/QtText.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace {

constexpr const char* kTag = "QT";
// The maximise icon and tooltip show while the state is Normal; SetWindowState swaps in
// kNormalImage and kRestoreTip for the other states.
constexpr const char* kMaxImage = ":./image/button/max.png";
constexpr const char* kNormalImage = ":./image/button/normal.png";
constexpr const char* kMaxTip = "最大化";
constexpr const char* kRestoreTip = "还原";

}  // namespace

UIWindowManager::VeskMenuButton::VeskMenuButton(const std::string& path, QWidget* parent)
    : QPushButton(parent), m_path(path) {}

UIWindowManager::VeskMenuButton::~VeskMenuButton() = default;

// Existence is tested on every press, before QPushButton's own handling opens the menu, so the
// folder entry matches the folder as it is now; an empty path counts as missing.
void UIWindowManager::VeskMenuButton::mousePressEvent(QMouseEvent* event) {
    Vesk::Log(Vesk::kDebug, kTag, "mousePressEvent");
    bool exists = !m_path.empty() && access(m_path.c_str(), F_OK) == 0;
    if (m_callback) {
        m_callback(exists);
    }
    QPushButton::mousePressEvent(event);
}

UIWindowManager::UIWindowManager(QWidget* parent, const std::string& title,
                                 const std::string& folderPath)
    : QWidget(parent), m_normalGeometry(), m_maximizedSize(-1, -1) {
    // The records are filled before any widget exists because AddTitleButton and AddMenuAction
    // read tip, image and id from them; the placeholders keep id 0 and are never registered for
    // clicks.
    m_back = {nullptr, nullptr, "返回", ":./image/button/back.png", Back};
    for (TitleButtonInfo& placeholder : m_placeholders) {
        placeholder = {nullptr, nullptr, "", "", 0};
    }
    m_menuButton = {nullptr, nullptr, "菜单", ":./image/button/menu.png", Menu};
    m_minButton = {nullptr, nullptr, "最小化", ":./image/button/min.png", Minimize};
    m_maxButton = {nullptr, nullptr, kMaxTip, kMaxImage, Maximize};
    m_closeButton = {nullptr, nullptr, "关闭", ":./image/button/close.png", Close};
    m_fullScreenAction = {nullptr, nullptr, "全屏", ":./image/button/fullscreen.png", FullScreen};
    m_helpAction = {nullptr, nullptr, "帮助与支持", ":./image/button/help.png", Help};
    m_aboutAction = {nullptr, nullptr, "关于", ":./image/button/about.png", About};
    m_folderAction = {nullptr, nullptr, "打开下载目录", ":./image/button/folder.png", Folder};

    // Widgets are added in this order, which is the bar's left-to-right order; the two stretches
    // keep the title centred between the left and right groups.
    m_layout = new QHBoxLayout;
    AddTitleButton(m_back, Qt::AlignLeft, "backButton");
    for (TitleButtonInfo& placeholder : m_placeholders) {
        AddPlaceholder(placeholder);
    }
    m_layout->addStretch();
    AddTitleLabel(title);
    m_layout->addStretch();
    InitMenu(folderPath);
    AddTitleButton(m_minButton, Qt::AlignRight, "minButton");
    AddTitleButton(m_maxButton, Qt::AlignRight, "maxButton");
    AddTitleButton(m_closeButton, Qt::AlignRight, "closeButton");

    // This runs after InitMenu, which creates the menu button; the style hides the indicator Qt
    // draws on a button that has a menu.
    m_menuButton.button->setStyleSheet("QPushButton::menu-indicator{image:none}");
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    setLayout(m_layout);
    setFixedHeight(kHeight);
    // m_parent is read only by methods called later; each of them checks it for null, except
    // SaveNormalGeometry, whose callers do.
    m_parent = parent;
}

UIWindowManager::~UIWindowManager() {
    // The menu has no parent widget (it is a popup); the title bar owns it.
    delete m_menu;
}

// The button's pointer is mapped to the record's id in m_buttonIds; OnTitleBarClicked uses that
// map to tell which of the shared connections fired.
void UIWindowManager::AddTitleButton(TitleButtonInfo& info, Qt::Alignment alignment,
                                     const char* objectName, QPushButton* button) {
    if (button == nullptr) {
        button = new QPushButton;
    }
    button->setObjectName(objectName);
    button->setMaximumSize(kButtonSize, kButtonSize);
    button->setToolTip(Vesk::Utf8(info.tip));
    button->setIcon(QIcon(Vesk::Utf8(info.image)));
    button->setFlat(true);
    button->setIconSize(button->size());
    button->setMouseTracking(true);
    // A click must not take the keys from the window: they belong to the application.
    button->setFocusPolicy(Qt::NoFocus);
    m_layout->addWidget(button, 0, alignment);
    info.button = button;
    m_buttonIds[button] = info.id;
    Vesk::CheckedConnect(kTag, "title button", button, &QPushButton::clicked, this,
                         &UIWindowManager::OnTitleBarClicked);
}

// A placeholder takes a button's width but is disabled, lets mouse events through and is neither
// mapped nor connected, so it never produces a click.
void UIWindowManager::AddPlaceholder(TitleButtonInfo& info) {
    auto* button = new QPushButton;
    button->setMaximumSize(kButtonSize, kButtonSize);
    button->setEnabled(false);
    button->setFlat(true);
    button->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_layout->addWidget(button, 0, Qt::AlignLeft);
    info.button = button;
}

void UIWindowManager::AddTitleLabel(const std::string& title) {
    m_titleLabel = new QLabel;
    m_titleLabel->setObjectName("titleLabel");
    // Plain text keeps a title that contains markup from being rendered as rich text.
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setText(Vesk::Utf8(title));
    m_titleLabel->setScaledContents(true);
    m_titleLabel->setBackgroundRole(QPalette::WindowText);
    m_titleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_layout->addWidget(m_titleLabel, 0, Qt::AlignCenter);
}

void UIWindowManager::InitMenu(const std::string& folderPath) {
    // The button has no parent here; AddTitleButton puts it in the layout, which setLayout in the
    // constructor places under the title bar.
    auto* button = new VeskMenuButton(folderPath, nullptr);
    AddTitleButton(m_menuButton, Qt::AlignRight, "menuButton", button);

    m_menu = new QMenu;
    m_menu->setObjectName("titleMenu");
    m_menu->setWindowFlags(m_menu->windowFlags() | Qt::FramelessWindowHint);
    m_menu->setAttribute(Qt::WA_TranslucentBackground);
    button->setMenu(m_menu);

    AddMenuAction(m_fullScreenAction, "fullScreenAction");
    AddMenuAction(m_helpAction, "helpAction");
    AddMenuAction(m_aboutAction, "aboutAction");
    AddMenuAction(m_folderAction, "folderAction");
    // The folder entry starts hidden; only the press callback below shows it, while the folder
    // exists.
    m_folderAction.action->setVisible(false);

    QAction* folder = m_folderAction.action;
    // The lambda keeps the action pointer; the action is a child of m_menu, which lives until the
    // destructor deletes it.
    button->SetCallback([folder](bool exists) { folder->setVisible(exists); });
}

void UIWindowManager::AddMenuAction(TitleButtonInfo& info, const char* objectName) {
    // A record whose action is already registered is not added a second time.
    if (info.action != nullptr && m_buttonIds.count(info.action) != 0) {
        return;
    }
    auto* action = new QAction(QIcon(Vesk::Utf8(info.image)), Vesk::Utf8(info.tip), m_menu);
    action->setObjectName(objectName);
    m_menu->addAction(action);
    info.action = action;
    m_buttonIds[action] = info.id;
    Vesk::CheckedConnect(kTag, "menu entry", action, &QAction::triggered, this,
                         &UIWindowManager::OnTitleBarClicked);
}

Vesk::TitleBarHost* UIWindowManager::Host() const {
    // Null when the parent does not derive from TitleBarHost; every case below that needs the host
    // checks for it.
    return dynamic_cast<Vesk::TitleBarHost*>(m_parent);
}

void UIWindowManager::OnTitleBarClicked() {
    // sender() is the button or action whose signal ran this slot; an object missing from the map
    // is ignored.
    auto found = m_buttonIds.find(sender());
    if (found == m_buttonIds.end()) {
        return;
    }
    int id = found->second;
    // A Qt signal with a return value yields the answer of the last connected slot, and a default
    // false when none is connected, so without a connection the title bar acts itself.
    if (emit SignalTitleClicked(id)) {
        return;
    }
    if (m_parent == nullptr) {
        return;
    }
    Vesk::Log(Vesk::kDebug, kTag, "BUTTON:", id);
    Vesk::TitleBarHost* host = Host();
    switch (id) {
        case Minimize:
            // Minimising needs only QWidget, so it works even when the parent is no TitleBarHost.
            m_parent->showMinimized();
            break;
        case Maximize:
            ToggleMaximized();
            break;
        case Close:
            Vesk::Log(Vesk::kInfo, kTag, "close button");
            if (host != nullptr) {
                host->SlotCloseWindow();
            }
            break;
        case FullScreen:
            ShowFullScreen();
            break;
        case Help:
            if (host != nullptr) {
                host->OpenHelpLink();
            }
            break;
        case About:
            Vesk::Log(Vesk::kDebug, kTag, "about");
            if (host != nullptr) {
                host->ShowAboutDialog();
            }
            break;
        case Folder:
            Vesk::Log(Vesk::kDebug, kTag, "FOLDER");
            if (host != nullptr) {
                host->OpenShareFolder();
            }
            break;
        default:  // back and menu: nothing of the title bar's own
            break;
    }
}

void UIWindowManager::SetWindowState(WindowState state) {
    // Returning to Normal from another state brings back the maximise icon, entering Maximized or
    // FullScreen shows the restore icon, and Normal to Normal changes only the stored state.
    if (m_windowState != WindowState::Normal && state == WindowState::Normal) {
        m_maxButton.button->setIcon(QIcon(kMaxImage));
        m_maxButton.button->setToolTip(kMaxTip);
    } else if (state == WindowState::Maximized || state == WindowState::FullScreen) {
        m_maxButton.button->setIcon(QIcon(kNormalImage));
        m_maxButton.button->setToolTip(kRestoreTip);
    }
    m_windowState = state;
}

QSize UIWindowManager::MaximizedSize(const QRect& normal, int availableHeight, int titleHeight) {
    // Example: a window 400 wide and 700 tall, available height 1040, title 40: display 1000,
    // portrait, width 1000*9/16 = 562 in integer arithmetic; a 700 by 400 window gets 1000*16/9 =
    // 1777. A square window counts as landscape.
    int display = availableHeight - titleHeight;
    // QRect's right and bottom lie one short of left plus width and top plus height, so this
    // compares height - 1 with width - 1, which gives the same answer as comparing the size.
    bool portrait = normal.bottom() - normal.top() > normal.right() - normal.left();
    int width = portrait ? display * 9 / 16 : display * 16 / 9;
    return QSize(width, availableHeight);
}

void UIWindowManager::SaveNormalGeometry() {
    m_normalGeometry = m_parent->geometry();
}

void UIWindowManager::ToggleMaximized() {
    if (m_parent == nullptr) {
        return;
    }
    // Only the three title-bar states act; each case sets the new state first, so the button's
    // icon already matches when the geometry changes.
    switch (m_windowState) {
        case WindowState::Maximized:
            SetWindowState(WindowState::Normal);
            m_parent->setGeometry(m_normalGeometry);
            break;
        case WindowState::FullScreen:
            SetWindowState(WindowState::Normal);
            // showNormal brings back the size; the move returns the window to where it was before
            // full screen.
            m_parent->showNormal();
            m_parent->move(m_normalGeometry.topLeft());
            break;
        case WindowState::Normal: {
            SetWindowState(WindowState::Maximized);
            // Saved before the resize, so it holds the geometry that the Maximized case restores.
            SaveNormalGeometry();
            QScreen* screen = QGuiApplication::primaryScreen();
            int available = screen != nullptr ? screen->availableGeometry().height() : 0;
            m_maximizedSize = MaximizedSize(m_normalGeometry, available, height());
            m_parent->resize(m_maximizedSize);
            // The maximised window keeps its left edge and starts at the top of the screen.
            m_parent->move(m_normalGeometry.left(), 0);
            break;
        }
        default:  // closed and minimised are no states of the title bar
            break;
    }
}

void UIWindowManager::ShowFullScreen() {
    if (m_parent == nullptr) {
        return;
    }
    SetWindowState(WindowState::FullScreen);
    // Saved on every call, so coming from Maximized the geometry kept is the maximised one.
    SaveNormalGeometry();
    m_parent->showFullScreen();
}

void UIWindowManager::ShowNormal() {
    if (m_parent == nullptr) {
        return;
    }
    m_parent->showNormal();
    // Only a return from full screen moves the window to the saved top-left; otherwise showNormal
    // alone acts.
    if (m_windowState == WindowState::FullScreen) {
        m_parent->move(m_normalGeometry.topLeft());
    }
    SetWindowState(WindowState::Normal);
}

void UIWindowManager::ResizeWindow(int width, int height) {
    // The state becomes Normal even when there is no parent to resize.
    SetWindowState(WindowState::Normal);
    if (m_parent != nullptr) {
        m_parent->resize(width, height);
    }
}

void UIWindowManager::SetWindowGeometry(const QRect& rect) {
    if (m_parent == nullptr) {
        return;
    }
    // A rect of the current size is a pure move and keeps a maximised or full-screen state.
    if (rect.size() != m_parent->size()) {
        SetWindowState(WindowState::Normal);
    }
    m_parent->setGeometry(rect);
}

void UIWindowManager::MoveWindow(int x, int y, int width, int height) {
    if (m_parent == nullptr) {
        return;
    }
    // width and height only decide whether the state ends; the window is moved, never resized.
    if (QSize(width, height) != m_parent->size()) {
        SetWindowState(WindowState::Normal);
    }
    m_parent->move(x, y);
}

QSize UIWindowManager::GetWindowSize() const {
    return m_parent != nullptr ? m_parent->size() : QSize();
}

int UIWindowManager::GetContentWidth() const {
    return m_parent != nullptr ? m_parent->width() : 0;
}

int UIWindowManager::GetContentHeight() const {
    if (m_parent == nullptr) {
        return 0;
    }
    // The bar's height is subtracted only while the title label is visible: a 760-pixel window
    // with the 40-pixel bar gives 720. isVisible is also false while the bar itself is hidden.
    return m_titleLabel->isVisible() ? m_parent->height() - height() : m_parent->height();
}
