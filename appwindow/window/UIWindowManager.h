// The window's own title bar: a 40-pixel row that the frameless main window puts into its tool
// bar. From left to right: the back button, three inert placeholders, the title, the menu button
// (full screen, help and support, about, and the download folder while it exists), minimise,
// maximise/restore and close.
//
// A click is first offered to the main window through SignalTitleClicked(id); unless the main
// window answers true, the title bar acts itself: it minimises, maximises or restores, goes full
// screen, or calls the main window's close, help, about or open-folder operation (the main window
// provides them by deriving from Vesk::TitleBarHost as well as from QWidget). The title bar also
// keeps the window state and the geometry to return to, and offers the geometry operations the
// main window uses while the user drags or resizes it; a change of size ends the maximised or
// full-screen state.
//
// Threads: GUI thread only.
// Ownership: the title bar is a child of the main window, which it never owns; the buttons,
// label, menu and actions are the title bar's.
// Waits: none.
#ifndef VESK_APPWINDOW_WINDOW_UIWINDOWMANAGER_H
#define VESK_APPWINDOW_WINDOW_UIWINDOWMANAGER_H

#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "desktop/protocol/QuorvaProtocol.h"

class QAction;
class QHBoxLayout;
class QLabel;
class QMenu;
class QMouseEvent;

namespace Vesk {

// The main window's operations that the title bar calls when it handles a click itself.
class TitleBarHost {
public:
    virtual ~TitleBarHost() = default;
    virtual void SlotCloseWindow() = 0;  // close button
    virtual void OpenHelpLink() = 0;     // help and support entry
    virtual void ShowAboutDialog() = 0;  // about entry
    virtual void OpenShareFolder() = 0;  // download-folder entry
};

}  // namespace Vesk

class UIWindowManager : public QWidget {
    Q_OBJECT

public:
    // Click ids of the buttons and menu entries (the argument of SignalTitleClicked).
    enum ButtonId : int {
        Back = 1,
        Menu = 2,
        Minimize = 3,
        Maximize = 4,
        Close = 5,
        FullScreen = 6,
        Help = 7,
        About = 8,
        Folder = 9,
    };

    // The title bar's window state: Normal, Maximized or FullScreen of the one window-state
    // enumeration (QuorvaProtocol.h); minimised is Qt's alone.
    using WindowState = Vesk::WindowState;

    static constexpr int kHeight = 40;
    static constexpr int kButtonSize = 36;

    // The menu button: on every mouse press it reports to its callback whether its folder
    // exists, then opens its menu.
    class VeskMenuButton : public QPushButton {
    public:
        VeskMenuButton(const std::string& path, QWidget* parent);
        ~VeskMenuButton() override;

        void SetCallback(std::function<void(bool)> callback) { m_callback = std::move(callback); }

    protected:
        void mousePressEvent(QMouseEvent* event) override;

    private:
        std::function<void(bool)> m_callback;
        std::string m_path;
    };

    // parent: the main window (not owned); title and folderPath are UTF-8.
    UIWindowManager(QWidget* parent, const std::string& title, const std::string& folderPath);
    ~UIWindowManager() override;

    WindowState GetWindowState() const { return m_windowState; }
    void SetWindowState(WindowState state);

    void ToggleMaximized();
    void ShowFullScreen();
    void ShowNormal();
    void ResizeWindow(int width, int height);
    void SetWindowGeometry(const QRect& rect);
    void MoveWindow(int x, int y, int width, int height);
    QSize GetWindowSize() const;
    int GetContentWidth() const;
    int GetContentHeight() const;

    // The size a window whose geometry is `normal` gets when maximised on a screen whose
    // available height is availableHeight: the full height, and a width that keeps the display
    // below a title bar of titleHeight at 9:16 when the window is taller than wide, else 16:9.
    static QSize MaximizedSize(const QRect& normal, int availableHeight, int titleHeight);

signals:
    // True when the main window has handled the click; the title bar then does nothing more.
    bool SignalTitleClicked(int type);

public slots:
    void OnTitleBarClicked();

private:
    struct TitleButtonInfo {
        QPushButton* button = nullptr;  // the push buttons and the menu button
        QAction* action = nullptr;      // the menu entries
        std::string tip;
        std::string image;
        int id = 0;
    };

    // Sets up a new push button, or the given one, as the record's button.
    void AddTitleButton(TitleButtonInfo& info, Qt::Alignment alignment, const char* objectName,
                        QPushButton* button = nullptr);
    void AddPlaceholder(TitleButtonInfo& info);
    void AddTitleLabel(const std::string& title);
    void InitMenu(const std::string& folderPath);
    void AddMenuAction(TitleButtonInfo& info, const char* objectName);
    void SaveNormalGeometry();
    Vesk::TitleBarHost* Host() const;

    QWidget* m_parent = nullptr;
    QHBoxLayout* m_layout = nullptr;
    TitleButtonInfo m_back;
    TitleButtonInfo m_placeholders[3];
    QLabel* m_titleLabel = nullptr;
    TitleButtonInfo m_menuButton;
    TitleButtonInfo m_minButton;
    TitleButtonInfo m_maxButton;
    TitleButtonInfo m_closeButton;
    QMenu* m_menu = nullptr;
    TitleButtonInfo m_fullScreenAction;
    TitleButtonInfo m_helpAction;
    TitleButtonInfo m_aboutAction;
    TitleButtonInfo m_folderAction;
    std::map<QObject*, int> m_buttonIds;
    QRect m_normalGeometry;
    QSize m_maximizedSize;
    WindowState m_windowState = WindowState::Normal;
};

#endif  // VESK_APPWINDOW_WINDOW_UIWINDOWMANAGER_H
