// The service object of one window process: its registration with the desktop service, the window
// protocol's server, the input and input-method services and the frame thread.
#include "appwindow/instance/ApplicationInstance.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "IApplicationInstance/h/IApplicationInstance.pb.h"
#include "appwindow/input/KeyTable.h"
#include "appwindow/instance/FrameHeader.h"
#include "appwindow/instance/FrameReader.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "desktop/protocol/IQuorvaService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

namespace pb = Vesk::protobuf::iapplicationinstance;

namespace {

constexpr const char* TAG = ApplicationInstance::TAG;
constexpr int32_t kMaxBytesPixel = 8;
constexpr size_t kPasswdBuffer = 1024;
const char kShareRoot[] = "/.androidshare";
// What a configured share folder must not hold: shell and path specials, or a step up.
const char kShareFolderForbidden[] = "\\|;&$<>`!*?~";

bool InRange(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

// The home directory of the process's real user in the account database; "" when unknown.
std::string AccountHome() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(kPasswdBuffer);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return "";
    }
    return found->pw_dir;
}

}  // namespace

// One share check's answer, handed from its thread to the waiting UI thread.
struct ApplicationInstance::ShareCheck {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    int result = -1;
};

ApplicationInstance::ApplicationInstance(UIProxy* uiProxy)
    : Service(APPLICATION_INSTANCE_SERVER), m_uiProxy(uiProxy) {}

ApplicationInstance::~ApplicationInstance() {
    Stop();
    StopServer();  // no hook or call reaches the members below while they go
    if (m_shareCheckThread.joinable()) {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(m_shareCheck->mutex);
            done = m_shareCheck->done;
        }
        // A check still waiting for a silent desktop service is released with -1.
        if (!done && m_quorvaService) {
            m_quorvaService->CloseAllChannels();
        }
        m_shareCheckThread.join();
    }
    m_quorvaService.reset();
    m_imeManager.reset();
    std::unique_ptr<VirtInputDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        device.swap(m_inputDevice);
    }
    if (device) {
        device->Stop();
    }
}

int ApplicationInstance::Init(std::string& windowArg) {
    if (m_uiProxy == nullptr) {
        Log(kError, TAG, "no proxy");
        return -1;
    }
    if (windowArg.empty()) {
        Log(kError, TAG, "empty window argument");
        return -1;
    }
    UIProxy* ui = m_uiProxy;
    m_imeManager = std::make_unique<IMEManager>([ui] { ui->UIStartInputIme(); },
                                                [ui] { ui->UIStopInputIme(); });
    int slot = windowArg.back() - '0';
    std::string linkName = WINDOW_LINK_PREFIX + windowArg.substr(windowArg.size() - 1);
    windowArg.pop_back();
    const std::string& instanceName = windowArg;

    m_quorvaService = std::make_unique<IQuorvaService>(linkName);
    int ret = m_quorvaService->Connect(kServiceConnectSeconds);
    if (ret != 0) {
        Log(kError, TAG, "connect quorva service failed, ret:", ret);
        return -1;
    }
    Log(kInfo, TAG, "connect quorva service ok, win:", linkName);
    pid_t servicePid = 0;
    if (!m_quorvaService->ServerPid(&servicePid)) {
        Log(kError, TAG, "quorva service process unknown");
        return -1;
    }
    m_servicePid = servicePid;

    IVeskDaemonService daemon(APPLICATION_INSTANCE_SERVER);
    daemon.Connect(IVeskDaemonService::kConnectSeconds);

    // Every name of the slot is this window's before it registers, or the window ends here and
    // the window manager gives the slot up.
    if (slot < 0 || slot > 9 || m_slotNames.Hold(SlotNames::InputMethodPaths(slot)) != 0) {
        Log(kError, TAG, "input method names of ", linkName, " not held");
        return -1;
    }
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(linkName);
    // Only the desktop user's own processes and the Android side may connect; the desktop
    // service steers the window, the Android display side sets its display up.
    EnablePeerCheck(true);
    SetCallerTable({
        {WINDOW_CLOSE_WINDOW, "CloseWindow", CALLER_SERVICE},
        {WINDOW_SET_DISPLAY_INFO, "SetDisplayInfo", CALLER_ANDROID_SYSTEM},
        {WINDOW_ACTIVE_WINDOW, "ActiveWindow", CALLER_SERVICE},
        {WINDOW_GET_USER_SAVE_PATH, "GetUserSavePath", CALLER_SERVICE},
        {WINDOW_UPDATE_SHARE_RESULT, "UpdateShareResult", CALLER_SERVICE},
        {WINDOW_UPDATE_SHARE_PROGRESS, "UpdateShareProgress", CALLER_SERVICE},
        {WINDOW_PAUSE_WINDOW_DISPLAY, "PauseWindowDisplay", CALLER_SERVICE},
    });
    // Frames come from the Android display side; the user's own programs reach the user's
    // windows anyway. No one reads from the window.
    SetStreamCallers(CALLER_ANDROID_SYSTEM | CALLERS_DESKTOP, 0);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, TAG, "start service failed");
        return -1;
    }
    Log(kInfo, TAG, "start application instance service ok");

    if (m_quorvaService->RegisterWindow(instanceName, linkName) != 0) {
        Log(kError, TAG, "Register stream error");
        return -1;
    }
    WindowProperty property;
    if (m_quorvaService->GetWindowInfo(instanceName, property) != 0) {
        Log(kError, TAG, "get window info error");
        return -1;
    }
    SetWindowInfo(instanceName, property, daemon);
    const AppWindowInfo& info = m_windowInfo;
    Log(kDebug, TAG, "get window info: title:", info.title, ", iconPath:", info.iconPath,
        ", packageName:", info.packageName, ", componentName:", info.componentName,
        ", landscape size:", info.landscapeWidth, "x", info.landscapeHeight,
        ", portrait size:", info.portraitWidth, "x", info.portraitHeight);
    return 0;
}

std::string ApplicationInstance::ShareFolderFor(const std::string& home, const std::string& value) {
    if (value.empty() || value.find_first_of(kShareFolderForbidden) != std::string::npos ||
        value.find("..") != std::string::npos) {
        return "";
    }
    return home + kShareRoot + value;
}

void ApplicationInstance::SetWindowInfo(const std::string& instanceName,
                                        const WindowProperty& property,
                                        IVeskDaemonService& daemon) {
    m_windowInfo.winID = instanceName;
    m_windowInfo.title = property.title;
    m_windowInfo.iconPath = property.iconPath;
    m_windowInfo.packageName = property.packageName;
    m_windowInfo.componentName = property.componentName;
    m_windowInfo.version = property.version;
    m_windowInfo.portraitWidth = static_cast<int32_t>(property.portraitWidth);
    m_windowInfo.portraitHeight = static_cast<int32_t>(property.portraitHeight);
    m_windowInfo.landscapeWidth = static_cast<int32_t>(property.landscapeWidth);
    m_windowInfo.landscapeHeight = static_cast<int32_t>(property.landscapeHeight);
    m_windowInfo.issueUrl = daemon.GetAboutInfo("issue:");
    m_windowInfo.shareFolder.clear();
    std::string value;
    if (!daemon.GetCommonConfig("folder", property.packageName, &value)) {
        return;
    }
    if (ShareFolderFor("/", value).empty()) {
        Log(kDebug, TAG, "error folder path ", value);
        return;
    }
    // The account database's home, not a name under /home: root's and other homes lie
    // elsewhere.
    std::string home = AccountHome();
    if (home.empty()) {
        Log(kDebug, TAG, "get user name failed");
        return;
    }
    m_windowInfo.shareFolder = ShareFolderFor(home, value);
}

// The display information waits for the Android input service, which may be slow or absent,
// and the save-path question for the user: both run on the pool, so that the loop goes on
// serving the window manager (close, raise, pause) and noticing its loss meanwhile (which
// closes the window and its save dialog). Every other method runs on the loop, whatever flag
// the caller sent.
bool ApplicationInstance::RunsInPool(const Call& call) const {
    return call.methodid() == WINDOW_SET_DISPLAY_INFO ||
           call.methodid() == WINDOW_GET_USER_SAVE_PATH;
}

void ApplicationInstance::Dispatch(Call& call, Result& result) {
    if (m_stopped) {
        Log(kError, TAG, "application server STOPPED");
        result.set_status(-1);
        return;
    }
    uint32_t id = call.methodid();
    Log(kDebug, TAG, "call id:", id);
    switch (id) {
        case WINDOW_CLOSE_WINDOW:
            m_uiProxy->UICloseWindow();
            break;
        case WINDOW_SET_DISPLAY_INFO:
            OnDisplayInfo(call, result);
            break;
        case WINDOW_ACTIVE_WINDOW:
            m_uiProxy->UIActiveWindow();
            break;
        case WINDOW_GET_USER_SAVE_PATH:
            OnUserSavePath(call, result);
            break;
        case WINDOW_UPDATE_SHARE_RESULT:
            OnShareFileResult(call, result);
            break;
        case WINDOW_UPDATE_SHARE_PROGRESS:
            OnShareFileProgress(call, result);
            break;
        case WINDOW_PAUSE_WINDOW_DISPLAY:
            OnPauseWindowDisplay(call, result);
            break;
        default:
            Log(kWarning, TAG, "error call id:", id);
            break;
    }
}

namespace {

// Sets the status to 0 and parses the request; on failure logs and sets -1.
template <typename Message>
bool ParseRequest(const Service::Call& call, Service::Result& result, Message* message,
                  const char* what) {
    result.set_status(0);
    if (!message->ParseFromString(call.params())) {
        Log(kError, TAG, "Transacted parameters parse error:", what);
        result.set_status(-1);
        return false;
    }
    return true;
}

}  // namespace

void ApplicationInstance::OnDisplayInfo(Call& call, Result& result) {
    pb::DisplayInfo info;
    if (!ParseRequest(call, result, &info, "displayInfoProto")) {
        return;
    }
    int ret = SetDisplayInfo(info);
    {
        std::lock_guard<std::mutex> lock(m_displayInfoMutex);
        if (!m_displayInfoArrived) {
            m_displayInfoArrived = true;
            m_displayInfoCond.notify_all();
        }
    }
    pb::DisplayInfoRet reply;
    reply.set_ret(ret);
    PackResponse(reply, result);
}

int ApplicationInstance::SetDisplayInfo(const pb::DisplayInfo& info) {
    if (m_displayInited) {
        Log(kDebug, TAG, "display has inited");
        return -1;
    }
    Log(kInfo, TAG, "displayWidth:", info.width(), " displayHeight:", info.height(),
        " bytesPixel:", info.bytespixel(), " baseSize:", info.basesize());
    const auto side = static_cast<int32_t>(kMaxFrameSide);
    if (!InRange(info.width(), 1, side) || !InRange(info.height(), 1, side) ||
        !InRange(info.basesize(), 1, side) || !InRange(info.bytespixel(), 1, kMaxBytesPixel)) {
        Log(kError, TAG, "display info error");
        return -1;
    }
    // One display information sets the display up: another one that comes while the first
    // waits for the input service is refused, as it would be after it.
    bool idle = false;
    if (!m_displaySetting.compare_exchange_strong(idle, true)) {
        Log(kDebug, TAG, "display has inited");
        return -1;
    }
    // The wait for the input service ends when the window stops.
    std::unique_ptr<VirtInputDevice> device =
        VirtInputDevice::Open(info.deviceid(), 0, &m_abandonInput);
    if (!device) {
        Log(kError, TAG, "open input device failed, index:", info.deviceid());
        m_displaySetting = false;
        return -1;
    }
    StartIme(info.deviceid());
    std::unique_ptr<VirtInputDevice> old;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        device->SetWindowSize(m_windowWidth, m_windowHeight);
        device->SetResolution(info.width(), info.height());
        device->SetRotation(m_rotation);
        old = std::move(m_inputDevice);
        m_inputDevice = std::move(device);
    }
    if (old) {
        old->Stop();
    }
    m_uiProxy->UISetUpdateForce();
    m_displayInited = true;
    return 0;
}

void ApplicationInstance::OnUserSavePath(Call& call, Result& result) {
    pb::UserSavePath request;
    if (!ParseRequest(call, result, &request, "parameters")) {
        return;
    }
    std::string answer;
    m_uiProxy->UIGetUserSavePath(&request.filename(), &answer);
    Log(kDebug, TAG, "user save path:", answer);
    pb::UserSavePath reply;
    reply.set_filepath(answer);
    PackResponse(reply, result);
}

void ApplicationInstance::OnShareFileResult(Call& call, Result& result) {
    pb::ShareFileInfo request;
    if (ParseRequest(call, result, &request, "parameters")) {
        m_uiProxy->UIUpdateShareResult(request.result(), request.description());
    }
}

void ApplicationInstance::OnShareFileProgress(Call& call, Result& result) {
    pb::ShareFileInfo request;
    if (ParseRequest(call, result, &request, "parameters")) {
        m_uiProxy->UIUpdateProgress(request.progress());
    }
}

void ApplicationInstance::OnPauseWindowDisplay(Call& call, Result& result) {
    pb::PauseWindowDisplay request;
    if (ParseRequest(call, result, &request, "parameters")) {
        m_paused = request.pause();
    }
}

void ApplicationInstance::OnClientDisconnected(const std::string& clientName) {
    Log(kInfo, TAG, "Application service disconnect, client: ", clientName);
    if (clientName == WINDOW_MANAGER_CLIENT && CallingClass() == CALLER_SERVICE) {
        m_uiProxy->UICloseWindow();
    }
}

// The desktop service is the server of this window's own "quorva" connection: its process,
// learnt at Init before this server serves, and only as one of the desktop user's.
CallerClass ApplicationInstance::ClassifyCaller(CallerClass base, uid_t uid, pid_t pid) {
    pid_t service = m_servicePid.load();
    if ((base & CALLERS_DESKTOP) != 0 && service > 0 && pid == service) {
        return CALLER_SERVICE;
    }
    return base;
}

void ApplicationInstance::OnReadStreamConnected() {
    Log(kInfo, TAG, "read stream connected");
    std::shared_ptr<MsgSock> sock = GetReadStreamSock();
    if (!sock) {
        Log(kError, TAG, "m_receiveSock is nullptr");
        return;
    }
    std::lock_guard<std::mutex> lock(m_readerMutex);
    if (m_stopped) {
        sock->HangUp();
        return;
    }
    if (sock == m_receiveSock) {
        // The server still holds the stream being read: the newcomer is not this server's. It
        // is closed, so that its writer learns it rather than blocking once the socket is full.
        Log(kWarning, TAG, "second read stream refused, the first is still read");
        const std::shared_ptr<MsgSock>& newcomer = ArrivingStreamSock();
        if (newcomer && newcomer != sock) {
            newcomer->Close();
        }
        return;
    }
    if (m_frameThread.joinable()) {
        // A reader whose stream is still open keeps it; one whose stream is gone is ending.
        if (!m_readerDone && m_receiveSock && m_receiveSock->GetSocketInfo().fd >= 0) {
            Log(kWarning, TAG, "second read stream refused, the first is still read");
            sock->HangUp();
            return;
        }
        {
            // A reader still waiting for the display information leaves: its stream is gone.
            std::lock_guard<std::mutex> wait(m_displayInfoMutex);
            m_retireReader = true;
        }
        m_displayInfoCond.notify_all();
        m_frameThread.join();
        std::lock_guard<std::mutex> wait(m_displayInfoMutex);
        m_retireReader = false;
    }
    m_receiveSock = sock;
    m_readerDone = false;
    m_running = true;
    m_frameThread = std::thread(&ApplicationInstance::PrepareDisplayData, this, sock);
}

void ApplicationInstance::PrepareDisplayData(std::shared_ptr<MsgSock> sock) {
    Log(kInfo, TAG, "Receive work initial");
    bool start = false;
    {
        std::unique_lock<std::mutex> lock(m_displayInfoMutex);
        m_displayInfoCond.wait(
            lock, [this] { return m_displayInfoArrived || !m_running || m_retireReader; });
        start = m_displayInfoArrived && m_running;
    }
    if (start) {
        Log(kInfo, TAG, "Receive work start");
        while (m_running && ReadFrame(*sock, *m_uiProxy, m_paused)) {
        }
    }
    // The stream ends with the thread: its writer learns it, and the server drops it, so that
    // the Android side can connect a new one.
    sock->HangUp();
    m_readerDone = true;
    Log(kInfo, TAG, "PrepareDisplayData thread return");
}

void ApplicationInstance::Stop() {
    Log(kInfo, TAG, "Instance stop");
    m_stopped = true;
    m_paused = true;
    m_abandonInput = true;
    std::shared_ptr<MsgSock> sock;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(m_readerMutex);
        sock = m_receiveSock;
        reader = std::move(m_frameThread);
    }
    {
        std::lock_guard<std::mutex> lock(m_displayInfoMutex);
        m_running = false;
    }
    m_displayInfoCond.notify_all();
    if (sock) {
        sock->HangUp();
    } else {
        Log(kDebug, TAG, "no read stream to close");
    }
    if (reader.joinable()) {
        reader.join();
    }
}

void ApplicationInstance::CloseWindow() {
    Stop();
    if (m_imeManager) {
        m_imeManager->CloseInput();
    }
    if (m_quorvaService) {
        m_quorvaService->NotifyWindowClosed(m_windowInfo.winID);
    }
    Log(kInfo, TAG, "send close window event ok");
}

void ApplicationInstance::SetWindowSize(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_inputDevice) {
        m_inputDevice->SetWindowSize(width, height);
    } else {
        m_windowWidth = width;
        m_windowHeight = height;
    }
}

void ApplicationInstance::SetRotation(int32_t rotation) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_inputDevice) {
        m_inputDevice->SetRotation(rotation);
    } else {
        m_rotation = rotation;
    }
}

void ApplicationInstance::SendTouch(int type, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (!m_inputDevice) {
        return;
    }
    switch (type) {
        case 0:
            m_inputDevice->TouchUp(x, y);
            break;
        case 1:
            m_inputDevice->TouchDown(x, y);
            break;
        case 2:
            m_inputDevice->TouchMove(x, y);
            break;
        default:
            break;
    }
}

void ApplicationInstance::SendKey(int type, int32_t qtKey) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (!m_inputDevice) {
        return;
    }
    switch (type) {
        case 0:
            m_inputDevice->KeyPress(qtKey);
            break;
        case 1:
            m_inputDevice->KeyRelease(qtKey);
            break;
        case 2:
            m_inputDevice->ReleaseAllKeys();
            break;
        default:
            break;
    }
}

void ApplicationInstance::SyncCapsLock(int hostCapsOn, int32_t qtKey) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_inputDevice && (hostCapsOn & 0xff) != m_inputDevice->IsCapsLockOn()) {
        m_inputDevice->KeyPress(qtKey);
        m_inputDevice->KeyRelease(qtKey);
    }
}

void ApplicationInstance::SendWheel(int kind, int32_t x, int32_t y, int32_t delta) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_inputDevice && kind == 0) {
        m_inputDevice->PushWheel(x, y, delta);
    }
}

bool ApplicationInstance::IsImeEditKey(int32_t qtKey) {
    return ::Vesk::IsImeEditKey(qtKey);
}

bool ApplicationInstance::IsForwardedSpecialKey(int32_t qtKey) {
    return ::Vesk::IsForwardedSpecialKey(qtKey);
}

void ApplicationInstance::SendInputImeKey(int32_t qtKey) {
    if (m_imeManager && m_imeManager->SendKey(qtKey) < 0) {
        Log(kError, TAG, "Send input ime key fail");
    }
}

void ApplicationInstance::SendInputImeText(const std::string& text) {
    if (m_imeManager && m_imeManager->SendText(text) < 0) {
        Log(kError, TAG, "Send input ime text fail");
    }
}

void ApplicationInstance::StartIme(int32_t deviceID) {
    // The services bind where the held names were.
    m_slotNames.Release();
    if (m_imeManager && m_imeManager->Start(deviceID) < 0) {
        Log(kError, TAG, "IME start service fail");
    }
}

void ApplicationInstance::PauseDisplay(bool pause) {
    Log(kDebug, TAG, "pause window display: ", pause);
    m_paused = pause;
}

void ApplicationInstance::SendBackEvent() {
    if (m_quorvaService) {
        m_quorvaService->BackWindow(m_windowInfo.winID);
    }
    Log(kInfo, TAG, "send back event ok");
}

void ApplicationInstance::ChangeWindowState(int state) {
    if (m_quorvaService) {
        m_quorvaService->ChangeWindowState(m_windowInfo.winID, state);
    }
}

int ApplicationInstance::CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount) {
    if (!m_quorvaService) {
        return -1;
    }
    if (m_shareCheckThread.joinable()) {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(m_shareCheck->mutex);
            done = m_shareCheck->done;
        }
        if (!done) {
            Log(kWarning, TAG, "share check still waiting for the desktop service");
            return -1;
        }
        m_shareCheckThread.join();
    }
    auto check = std::make_shared<ShareCheck>();
    m_shareCheck = check;
    IQuorvaService* quorva = m_quorvaService.get();
    std::string winID = m_windowInfo.winID;
    m_shareCheckThread = std::thread([check, quorva, winID, mimeType, fileCount] {
        int result = quorva->CheckSupportShareFile(winID, mimeType, fileCount);
        {
            std::lock_guard<std::mutex> lock(check->mutex);
            check->result = result;
            check->done = true;
        }
        check->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(check->mutex);
    if (!check->answered.wait_for(lock, std::chrono::milliseconds(kShareCheckWaitMs),
                                  [&check] { return check->done; })) {
        Log(kWarning, TAG, "share check unanswered after ", kShareCheckWaitMs, " ms");
        return -1;
    }
    return check->result;
}

int ApplicationInstance::ShareFilesToGuest(const std::vector<ShareFileItem>& files) {
    return m_quorvaService ? m_quorvaService->ShareFilesToGuest(m_windowInfo.winID, files) : -1;
}

int ApplicationInstance::ShareContextToGuest(const std::string& context) {
    return m_quorvaService ? m_quorvaService->ShareContextToGuest(m_windowInfo.winID, context) : -1;
}

void ApplicationInstance::CancelShareFile(const std::string& filePath) {
    if (m_quorvaService) {
        m_quorvaService->CancelShareFile(m_windowInfo.winID, filePath);
    }
}

}  // namespace Vesk
