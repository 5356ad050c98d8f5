// The driver of one VeskDialogService: every signal of the client runs the same-named command
// of the dialog once Connect() has bound the two. Signals emitted before that reach nothing
// (the two SetBackground signals then return 0).
//
// Threads: GUI thread only; client and dialog live there, so each signal runs its command at
// once and a SetBackground signal returns the command's result.
// Ownership: the client does not own the dialog, which must outlive it.
#ifndef VESK_APPWINDOW_DIALOGS_VESKDIALOGCLIENT_H
#define VESK_APPWINDOW_DIALOGS_VESKDIALOGCLIENT_H

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "appwindow/dialogs/DialogMetaTypes.h"

namespace Vesk {

class VeskDialogService;

class VeskDialogClient : public QObject {
    Q_OBJECT

public:
    VeskDialogClient();
    ~VeskDialogClient() override;

    // Builds the dialog and connects every command, once: a later call only logs. A dialog that
    // cannot be built leaves the client unconnected, and a later call tries again.
    void Connect(VeskDialogService* service);

signals:
    // Declared in this order on purpose: it is the order of the client's meta-object.
    void SetSize(uint32_t width, uint32_t height);
    void SetPosition(uint32_t x, uint32_t y);
    void SetTitle(std::string content);
    int SetBackground(uint32_t red, uint32_t green, uint32_t blue);
    int SetBackground(std::string imagePath);
    void SetButtonSize(uint32_t width, uint32_t height);
    void AddButton(std::string name, std::function<void()> func, uint32_t space);
    void AddProgressBar(uint32_t startValue, uint32_t width, uint32_t height);
    void SetProgressValue(uint32_t value);
    void SetFontSize(uint32_t size);
    void AddContent(std::string content);
    void UpdateContent(std::string content);
    void ClearAll();
    void Hide();
    void Show();
    void Close();
    void SetIcon(std::string iconPath);

private:
    std::atomic<bool> m_connected{false};
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DIALOGS_VESKDIALOGCLIENT_H
