// The window process's small feedback windows behind one interface, in one of three forms:
//   tips (0)         a TipsWindow with one line of text
//   message box (1)  a QMessageBox with an OK button
//   progress (2)     a modal QProgressDialog with a cancel button
// Texts set later are at most kMaxTextBytes bytes of UTF-8. The progress form reports a user's
// cancel with Canceled() at most once per Show(), and never after Cancel().
//
// Threads: GUI thread only.
// Ownership: the object has no parent and owns its window; the window's parent widget (the main
// window) is not owned.
// Waits: Show() on the message-box form runs the box modally until the user closes it.
#ifndef VESK_APPWINDOW_DIALOGS_UITOASTWINDOW_H
#define VESK_APPWINDOW_DIALOGS_UITOASTWINDOW_H

#include <QObject>
#include <string>

class QMessageBox;
class QProgressDialog;
class QWidget;
namespace Vesk {

class TipsWindow;

class UIToastWindow : public QObject {
    Q_OBJECT

public:
    enum Type : int {
        Tips = 0,
        MessageBox = 1,
        Progress = 2,
    };

    static constexpr size_t kMaxTextBytes = 64;

    // Progress form.
    UIToastWindow(const std::string& title, const std::string& labelText,
                  const std::string& cancelText, unsigned int maximum, QWidget* parent);
    // Message-box form; the third argument is not used.
    UIToastWindow(const std::string& title, const std::string& text, int unused, QWidget* parent);
    // Tips form.
    UIToastWindow(const std::string& text, QWidget* parent);
    ~UIToastWindow() override;

    void Show();
    // delayMs 0 closes at once (progress and tips); a later close exists only for tips.
    void Close(unsigned int delayMs);
    void Cancel();
    void SetText(const std::string& text);
    void UpdateProgress(unsigned int value);
    // Moves the window's centre to (x, y) unless its top-left corner would be negative.
    void MoveCenterTo(int x, int y);
    void Resize(int width, int height);
    int GetValue() const;
    int GetMaximum() const;
    bool IsCanceled() const { return m_canceled; }
    Type GetType() const { return m_type; }

    void SetContext(const std::string& context) { m_context = context; }
    const std::string& GetContext() const { return m_context; }

signals:
    void Canceled();

public slots:
    void UserCancel();

private:
    QWidget* Window() const;

    QProgressDialog* m_progress = nullptr;
    TipsWindow* m_tips = nullptr;
    QMessageBox* m_messageBox = nullptr;
    Type m_type;
    bool m_canceled = true;
    std::string m_context;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DIALOGS_UITOASTWINDOW_H
