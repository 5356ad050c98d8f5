// The input-method host services of one window: the command service's reports, and the text and
// edit keys handed to the text service.
#include "appwindow/input/IMEManager.h"

#include <utility>

#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

using Ime::IME_TAG;

IMEManager::IMEManager(std::function<void()> onStartInput, std::function<void()> onStopInput)
    : IMEService("IMEService"),
      m_textService(std::make_unique<Ime::IMETextService>()),
      m_keyMap(&QtKeyToAndroidKey()),
      m_onStartInput(std::move(onStartInput)),
      m_onStopInput(std::move(onStopInput)) {}

IMEManager::~IMEManager() {
    // No command may open the view again while the text service ends its fetches.
    StopServer();
    m_textService->FinishInputView();
    OnStopInput();
}

int IMEManager::Start(int32_t displayIndex) {
    m_linkName = Ime::IME_CMD_LINK + std::to_string(displayIndex);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(m_linkName);
    Log(kDebug, IME_TAG, "get imeCmd", displayIndex, " linkPath:", address);
    // Only the Android input method calls, a component of the Android side's own that runs as
    // one of its system processes; every other class (the Android side's applications, the
    // desktop user's programs) is closed at accept.
    EnablePeerCheck(true);
    SetCallerTable({
        {Ime::IME_READY_INPUT, "ReadyInput", CALLER_ANDROID_SYSTEM},
        {Ime::IME_START_INPUT_VIEW, "StartInputView", CALLER_ANDROID_SYSTEM},
        {Ime::IME_FINISH_INPUT_VIEW, "FinishInputView", CALLER_ANDROID_SYSTEM},
    });
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, IME_TAG, "start IME command service fail");
        return -1;
    }
    return m_textService->Start(displayIndex);
}

int IMEManager::SendText(const std::string& text) {
    return m_textService->CommitText(Ime::HOST_CONTENT_TEXT, text);
}

int IMEManager::SendKey(int32_t qtKey) {
    auto found = m_keyMap->find(qtKey);
    if (found == m_keyMap->end()) {
        Log(kError, IME_TAG, "Cannot find IME key map for ", qtKey);
        return -1;
    }
    return m_textService->CommitValue(Ime::HOST_CONTENT_KEY, found->second);
}

void IMEManager::CloseInput() {
    m_textService->FinishInputView();
}

void IMEManager::OnStartInput() {
    if (m_onStartInput) {
        m_onStartInput();
    }
}

void IMEManager::OnStopInput() {
    if (m_onStopInput) {
        m_onStopInput();
    }
}

void IMEManager::Dispatch(Call& call, Result& result) {
    uid_t uid = 0;
    if (!CallerUid(&uid) || !m_textService->Holder().Admit(uid, call.methodid(), m_linkName)) {
        result.set_status(-1);
        return;
    }
    switch (call.methodid()) {
        case Ime::IME_READY_INPUT:
            m_textService->ReadyInput();
            break;
        case Ime::IME_START_INPUT_VIEW:
            m_textService->StartInputView();
            OnStartInput();
            break;
        case Ime::IME_FINISH_INPUT_VIEW:
            m_textService->FinishInputView();
            OnStopInput();
            break;
        default:
            Log(kError, IME_TAG, "Unknown method called in IMEService, id ", call.methodid());
            break;
    }
}

}  // namespace Vesk
