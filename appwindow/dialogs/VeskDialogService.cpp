// The generic frameless dialog: its commands (title, size, background, content lines, buttons,
// progress bars, icon), its title row and its drag.
#include "appwindow/dialogs/VeskDialogService.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "appwindow/dialogs/QtText.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "Dialog";
constexpr const char* kImagePrefix = "image:";
constexpr const char* kGifPrefix = "gif:";

// The drag of a dialog by its background: one state for the whole process (only one mouse).
bool s_dragging = false;
QPoint s_dragOffset;

// A text shorter than the prefix never matches: "gif" does not start with "gif:".
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Removes the widgets from their layout and deletes them, last first; forget runs for each one
// before it is deleted.
template <typename Widget>
void RemoveLastFirst(std::vector<Widget*>& widgets, QLayout* layout,
                     const std::function<void(Widget*)>& forget = {}) {
    // Callers pass an empty vector whenever their layout is null (ClearAll's button layout), so a
    // null layout is never touched.
    while (!widgets.empty()) {
        Widget* widget = widgets.back();
        widgets.pop_back();
        layout->removeWidget(widget);
        if (forget) {
            forget(widget);
        }
        delete widget;
    }
}

int ColourComponent(uint32_t value) {
    // Each value is capped at 255, so 300 gives 255.
    return static_cast<int>(std::min<uint32_t>(value, 255));
}

}  // namespace

VeskDialogService::VeskDialogService(QWidget* parent) : QMainWindow(parent, Qt::WindowFlags()) {}

VeskDialogService::~VeskDialogService() {
    // Title-row buttons made by an Init that stopped early never joined a layout.
    for (QPushButton* button : {m_placeholder, m_closeButton}) {
        // When Init stops at the style check, the two buttons exist but were never added to a
        // layout, so they have no parent and nothing else deletes them.
        if (button != nullptr && button->parent() == nullptr) {
            delete button;
        }
    }
}

void VeskDialogService::SetupUi() {
    if (objectName().isEmpty()) {
        setObjectName("VeskDialogService");
    }
    // This size is the one Init centres on the screen.
    resize(480, 300);
    m_ui.centralWidget = new QWidget(this);
    m_ui.centralWidget->setObjectName("centralWidget");
    m_ui.horizontalLayout_2 = new QHBoxLayout(m_ui.centralWidget);
    m_ui.horizontalLayout_2->setSpacing(6);
    m_ui.horizontalLayout_2->setContentsMargins(11, 11, 11, 11);
    m_ui.horizontalLayout_2->setObjectName("horizontalLayout_2");
    m_ui.contentLayout = new QVBoxLayout();
    m_ui.contentLayout->setSpacing(6);
    m_ui.contentLayout->setObjectName("contentLayout");
    m_ui.horizontalLayout_2->addLayout(m_ui.contentLayout);
    setCentralWidget(m_ui.centralWidget);
    setWindowTitle(QCoreApplication::translate("VeskDialogService", "VeskDialog"));
    QMetaObject::connectSlotsByName(this);
}

bool VeskDialogService::Init() {
    SetupUi();
    // Margins are removed on three sides and 9 pixels are kept at the bottom.
    m_ui.horizontalLayout_2->setContentsMargins(0, 0, 0, 9);
    setWindowFlags(Qt::FramelessWindowHint);

    // Centred on the screen that holds it; a screen smaller than the dialog puts it at its
    // top-left corner, so that the title row stays reachable.
    if (QScreen* screen = this->screen()) {
        QSize area = screen->size();
        // Example: on a 1920x1080 screen the 480x300 dialog goes to (720, 390). On a 400-wide
        // screen, (400-480)/2 is -40, so x becomes 0.
        move(std::max(0, (area.width() - width()) / 2),
             std::max(0, (area.height() - height()) / 2));
    }
    // The dialog filters its own events; eventFilter turns left-button presses and moves into a
    // drag.
    installEventFilter(this);

    m_placeholder = new QPushButton;
    m_placeholder->setEnabled(false);
    m_placeholder->setFlat(true);
    // The disabled placeholder ignores the mouse; it keeps the close button's width on the left so
    // the title stays centred.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_closeButton = new QPushButton;
    m_closeButton->setObjectName("closeButton");
    QStyle* style = this->style();
    if (style == nullptr) {
        Log(kError, kTag, "get QT style fail!");
        return false;
    }
    m_closeButton->setIcon(QIcon(style->standardPixmap(QStyle::SP_TitleBarCloseButton)));
    m_closeButton->setToolTip("关闭");
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setFlat(true);
    // OnTitleBarClicked acts only when the sender is this close button.
    CheckedConnect(kTag, "close button", m_closeButton, &QPushButton::clicked, this,
                   &VeskDialogService::OnTitleBarClicked);
    m_titleLabel = new QLabel;
    m_titleLabel->setObjectName("titleLabel");
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setScaledContents(true);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setBackgroundRole(QPalette::WindowText);
    m_titleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_titleLayout = new QHBoxLayout;
    m_titleLayout->addWidget(m_placeholder);
    m_titleLayout->addWidget(m_titleLabel);
    m_titleLayout->addWidget(m_closeButton);
    m_ui.contentLayout->addLayout(m_titleLayout);

    QPalette palette = this->palette();
    palette.setBrush(QPalette::Window, QBrush(QColor(255, 255, 255, 255)));
    setPalette(palette);
    setAutoFillBackground(true);
    // The stylesheet selects the class by its namespaced name (":" written as "-") and draws a
    // grey border round the frameless window.
    setStyleSheet(".Vesk--VeskDialogService{border:1px solid rgb(213,213,213)}");
    return true;
}

int VeskDialogService::SetBackground(uint32_t red, uint32_t green, uint32_t blue) {
    QPalette palette = this->palette();
    // The colour is fully opaque; only the brush for backgroundRole changes.
    palette.setBrush(backgroundRole(), QBrush(QColor(ColourComponent(red), ColourComponent(green),
                                                     ColourComponent(blue), 255)));
    setPalette(palette);
    return 0;
}

int VeskDialogService::SetBackground(std::string imagePath) {
    QPixmap picture(Utf8(imagePath));
    // A path that cannot be loaded returns -1 and keeps the current background.
    if (picture.isNull()) {
        Log(kError, kTag, "backgroud image path is invalid");
        return -1;
    }
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setBrush(backgroundRole(),
                     QBrush(picture.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    setPalette(palette);
    return 0;
}

void VeskDialogService::SetSize(uint32_t width, uint32_t height) {
    resize(static_cast<int>(width), static_cast<int>(height));
}

void VeskDialogService::AddButton(std::string name, std::function<void()> func, uint32_t space) {
    if (m_buttonLayout == nullptr) {
        // The button row is created with the first button, so it sits below whatever content
        // exists at that moment.
        m_buttonLayout = new QHBoxLayout;
        m_ui.contentLayout->addLayout(m_buttonLayout);
    }
    auto* button = new QPushButton(Utf8(name));
    button->setFocusPolicy(Qt::NoFocus);
    // The size in effect at this call is used, so SetButtonSize affects only buttons added after
    // it.
    button->setFixedSize(static_cast<int>(m_buttonWidth), static_cast<int>(m_buttonHeight));
    // The spacing goes before each button, including the first.
    m_buttonLayout->addSpacing(static_cast<int>(space));
    m_buttonLayout->addWidget(button);
    // A button without a callback gets no connection and does nothing when clicked.
    if (func) {
        m_buttonCallbacks[button] = std::move(func);
        std::string what = "button " + name;
        CheckedConnect(kTag, what.c_str(), button, &QPushButton::clicked, this,
                       &VeskDialogService::OnButtonClicked);
    }
    m_buttons.push_back(button);
}

void VeskDialogService::AddProgressBar(uint32_t startValue, uint32_t width, uint32_t height) {
    auto* bar = new QProgressBar;
    bar->setFixedSize(static_cast<int>(width), static_cast<int>(height));
    bar->setValue(static_cast<int>(startValue));
    m_ui.contentLayout->addWidget(bar, 0, Qt::AlignCenter);
    m_progressBars.push_back(bar);
}

void VeskDialogService::SetProgressValue(uint32_t value) {
    if (!m_progressBars.empty()) {
        // Only the first bar added is updated; later bars keep their start values.
        m_progressBars.front()->setValue(static_cast<int>(value));
    }
}

void VeskDialogService::AddContent(std::string content) {
    // Example: "image:/tmp/a.png" loads the file /tmp/a.png. "Image:x" or "gifx" are shown as
    // text.
    if (!StartsWith(content, kImagePrefix) && !StartsWith(content, kGifPrefix)) {
        AddTextContent(content);
        return;
    }
    auto* label = new QLabel;
    if (StartsWith(content, kImagePrefix)) {
        label->setPixmap(
            QPixmap(Utf8(content.substr(std::char_traits<char>::length(kImagePrefix)))));
    } else {
        auto* movie =
            new QMovie(Utf8(content.substr(std::char_traits<char>::length(kGifPrefix))), {}, this);
        // Only the latest animation is kept; the one before it is deleted.
        delete m_movie;
        m_movie = movie;
        label->setMovie(m_movie);
        m_movie->start();
    }
    label->adjustSize();
    m_ui.contentLayout->addWidget(label, 0, Qt::AlignCenter);
    m_contents.push_back(label);
}

void VeskDialogService::AddTextContent(const std::string& content) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // The font size in effect at this call is used, so SetFontSize affects only lines added after
    // it.
    font.setPointSize(static_cast<int>(m_fontSize));
    label->setFont(font);
    label->setText(Utf8(content));
    label->adjustSize();
    m_ui.contentLayout->addWidget(label, 0, Qt::AlignCenter);
    m_contents.push_back(label);
}

void VeskDialogService::UpdateContent(std::string content) {
    // Every content line is removed, so the dialog ends up with exactly one line: the new one.
    RemoveLastFirst(m_contents, m_ui.contentLayout);
    AddContent(std::move(content));
}

void VeskDialogService::SetTitle(std::string content) {
    m_titleLabel->setText(Utf8(content));
}

void VeskDialogService::SetPosition(uint32_t x, uint32_t y) {
    move(static_cast<int>(x), static_cast<int>(y));
}

void VeskDialogService::SetFontSize(uint32_t size) {
    m_fontSize = size;
}

void VeskDialogService::SetButtonSize(uint32_t width, uint32_t height) {
    m_buttonWidth = width;
    m_buttonHeight = height;
}

void VeskDialogService::Hide() {
    hide();
}

void VeskDialogService::Show() {
    show();
}

void VeskDialogService::Close() {
    close();
}

void VeskDialogService::OnTitleBarClicked() {
    // This check keeps the close path to the close button even if another signal is routed here.
    if (sender() == m_closeButton) {
        close();
    }
}

void VeskDialogService::OnButtonClicked() {
    // The sender is looked up in the callback map; a sender without an entry is ignored.
    auto found = m_buttonCallbacks.find(qobject_cast<QPushButton*>(sender()));
    if (found != m_buttonCallbacks.end()) {
        found->second();
    }
}

void VeskDialogService::ClearAll() {
    RemoveLastFirst(m_contents, m_ui.contentLayout);
    // The explicit template argument is needed because a lambda cannot deduce
    // std::function<void(Widget*)>. Each callback is erased before its button is deleted, so no
    // stale key remains.
    RemoveLastFirst<QPushButton>(m_buttons, m_buttonLayout,
                                 [this](QPushButton* button) { m_buttonCallbacks.erase(button); });
    if (m_buttonLayout != nullptr) {
        // The row is removed and deleted, so the next AddButton makes a new row at the bottom. The
        // title row and the current animation stay.
        m_ui.contentLayout->removeItem(m_buttonLayout);
        delete m_buttonLayout;
        m_buttonLayout = nullptr;
    }
    RemoveLastFirst(m_progressBars, m_ui.contentLayout);
}

void VeskDialogService::SetIcon(std::string iconPath) {
    setWindowIcon(QIcon(Utf8(iconPath)));
}

bool VeskDialogService::eventFilter(QObject* watched, QEvent* event) {
    if (watched == nullptr || event == nullptr) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) {
                break;
            }
            // Example: a press at screen (500, 400) with the window at (300, 200) stores offset
            // (200, 200).
            s_dragging = true;
            s_dragOffset = mouse->screenPos().toPoint() - pos();
            setCursor(Qt::SizeAllCursor);
            // Consuming the press keeps it from reaching the window, since it only starts a drag.
            return true;
        }
        case QEvent::MouseButtonRelease:
            // A release of any button ends the drag.
            s_dragging = false;
            setCursor(Qt::ArrowCursor);
            return true;
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The window moves only while a drag started by a left press is under way and the left
            // button is still held.
            if (!s_dragging || !(mouse->buttons() & Qt::LeftButton)) {
                break;
            }
            // Continuing the example: a pointer at (520, 430) moves the window to (320, 230).
            move(mouse->screenPos().toPoint() - s_dragOffset);
            return true;
        }
        default:
            break;
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace Vesk
