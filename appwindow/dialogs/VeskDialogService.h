// A generic frameless dialog assembled at run time from commands: title, size and position,
// background colour or picture, lines of content (text, "image:<path>" for a still picture,
// "gif:<path>" for an animation), push buttons with callbacks, progress bars and an icon. It has
// a title row of its own (title text and close button) and can be dragged with the left mouse
// button anywhere on its background.
//
// The commands are private slots, reached only through a VeskDialogClient that has connected
// itself to the dialog (VeskDialogClient::Connect), which also builds the dialog with Init().
// Every text is shown as plain text, never as markup. A text that comes from elsewhere (the
// Android side's titles) is added with AddTextContent, which never reads it as a picture path.
//
// Threads: GUI thread only.
// Ownership: the dialog owns every widget, callback and animation it is given; a button's
// callback lives as long as its button.
#ifndef VESK_APPWINDOW_DIALOGS_VESKDIALOGSERVICE_H
#define VESK_APPWINDOW_DIALOGS_VESKDIALOGSERVICE_H

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appwindow/dialogs/DialogMetaTypes.h"

class QHBoxLayout;
class QLabel;
class QMovie;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace Vesk {

class VeskDialogService : public QMainWindow {
    Q_OBJECT

public:
    explicit VeskDialogService(QWidget* parent = nullptr);
    ~VeskDialogService() override;

    // Builds the dialog's widgets; false when the dialog has no style to draw its close button.
    virtual bool Init();

    bool eventFilter(QObject* watched, QEvent* event) override;

    // A line of content shown as this very text, whatever it begins with.
    void AddTextContent(const std::string& content);

private:
    // The client connects its signals to the commands below by pointer to member.
    friend class VeskDialogClient;

private slots:
    // Declared in this order on purpose: it is the order of the dialog's meta-object.
    int SetBackground(uint32_t red, uint32_t green, uint32_t blue);
    int SetBackground(std::string imagePath);
    void SetSize(uint32_t width, uint32_t height);
    void AddButton(std::string name, std::function<void()> func, uint32_t space);
    void AddProgressBar(uint32_t startValue, uint32_t width, uint32_t height);
    void SetProgressValue(uint32_t value);
    void AddContent(std::string content);
    void UpdateContent(std::string content);
    void SetTitle(std::string content);
    void SetPosition(uint32_t x, uint32_t y);
    void SetFontSize(uint32_t size);
    void SetButtonSize(uint32_t width, uint32_t height);
    void Hide();
    void Show();
    void Close();
    void OnTitleBarClicked();
    void OnButtonClicked();
    void ClearAll();
    void SetIcon(std::string iconPath);

private:
    struct Form {
        QWidget* centralWidget = nullptr;
        QHBoxLayout* horizontalLayout_2 = nullptr;
        QVBoxLayout* contentLayout = nullptr;
    };

    void SetupUi();

    Form m_ui;
    QHBoxLayout* m_buttonLayout = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    QLabel* m_titleLabel = nullptr;
    QPushButton* m_placeholder = nullptr;
    QPushButton* m_closeButton = nullptr;
    QMovie* m_movie = nullptr;
    std::vector<QPushButton*> m_buttons;
    std::vector<QLabel*> m_contents;
    std::vector<QProgressBar*> m_progressBars;
    std::map<QPushButton*, std::function<void()>> m_buttonCallbacks;
    uint32_t m_fontSize = 20;
    uint32_t m_buttonWidth = 80;
    uint32_t m_buttonHeight = 20;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DIALOGS_VESKDIALOGSERVICE_H
