// The input-method host services of one window: the command service (link
// "imeCmd<display index>") that the Android input method tells when it is ready and when its
// input view opens and closes, and the owned text service (Vesk::Ime::IMETextService) from
// which it fetches what the user typed. The window commits text and edit keys here.
//
// Callers: only the Android input method, the Android side's own component running as one of
// its system processes, calls the command service, and of those processes only the one that
// holds the window's input-method services (InputMethodHolder, the text service's). The Android
// side's applications, and every class but its system processes, are closed at accept.
// Threads: commits, CloseInput and destruction run on the UI thread; the command service's
// methods run on its link threads, and call the start-input and stop-input callbacks there,
// outside every lock (the callbacks only post to the UI).
// Ownership: the manager owns the text service and its callbacks.
// Peer gone: nothing to clean up; the Android side fetches again when it comes back.
// Waits: none here; destruction ends a fetch in progress (it returns "nothing to deliver")
// before the services stop.
#ifndef VESK_APPWINDOW_INPUT_IMEMANAGER_H
#define VESK_APPWINDOW_INPUT_IMEMANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appwindow/input/IMEService.h"
#include "appwindow/input/IMETextService.h"
#include "appwindow/input/KeyTable.h"

namespace Vesk {

class IMEManager : public Ime::IMEService {
public:
    // Either callback may be empty.
    IMEManager(std::function<void()> onStartInput, std::function<void()> onStopInput);
    ~IMEManager() override;

    // Serves "imeCmd<displayIndex>", then the text service; 0 or -1 (the text service is not
    // started when the command service fails).
    int Start(int32_t displayIndex);
    // Commits typed text / an edit key (a Qt key, sent as its Android key code); 0 or -1.
    int SendText(const std::string& text);
    int SendKey(int32_t qtKey);
    // Ends the input view without the stop-input callback: the window closes.
    void CloseInput();

    void OnStartInput() override;
    void OnStopInput() override;

    Ime::IMETextService& TextService() { return *m_textService; }

protected:
    void Dispatch(Call& call, Result& result) override;

private:
    std::unique_ptr<Ime::IMETextService> m_textService;
    const KeyMap* m_keyMap;
    std::function<void()> m_onStartInput;
    std::function<void()> m_onStopInput;
    std::string m_linkName;  // set by Start, before serving
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_IMEMANAGER_H
