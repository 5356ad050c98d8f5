// Client proxy of the window protocol (ApplicationInstanceProtocol.h): the desktop service's
// link to one window process, to close, raise, pause and resume its window, ask it for a save
// path and show file-transfer state. It also starts the window process (StartAppProcess),
// before it is connected. The window manager holds one per window, with the client name
// "Quorva-WindowManager"; the window process takes the loss of a client of that name as the
// order to close. Records are logged under the tag "QT".
//
// Threads: the proxy keeps no lock of its own; the window manager calls it under its table
// lock, except GetUserSavePath, which may run beside those calls (the link base takes calls
// from any number of threads at once). Connect's event thread belongs to the base.
// Ownership: the proxy owns its channels and closes them when destroyed; StartAppProcess
// hands the new process's pid and pidfd to the caller, who owns the pidfd.
// Peer gone: one-way calls to a window that is not (or no longer) connected are lost without
// a word; synchronous calls return their failure value. A lost link is never re-established.
// Waits: Connect as the time-out says (0: one attempt; a negative one is refused);
// GetUserSavePath waits for the user's answer at most kSavePathAnswerMs, SetDisplayInfo for the
// window at most kDisplayInfoAnswerMs; AskStartLink waits for the system daemon to take its
// connection at most IVeskDaemonService::kConnectSeconds and for its answer at most
// IVeskDaemonService::kAnswerMs, and no longer once its abandon flag is set (the answer within a
// second of it); StartAppProcess waits for the child's exec (or its failure).
#ifndef VESK_DESKTOP_WINDOWS_IAPPLICATIONINSTANCE_H
#define VESK_DESKTOP_WINDOWS_IAPPLICATIONINSTANCE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "VeskCommon/h/ApplicationInfo.h"
#include "link/client/IService.h"

namespace Vesk {

// The Android display that renders a window, in the order of the wire message.
struct DisplayInfoRecord {
    int32_t deviceID = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPixel = 0;
    int32_t baseSize = 0;
};

class IApplicationInstance : public IService {
public:
    // Connection kinds of Connect.
    static constexpr int CONNECT_EVENT = 0;
    static constexpr int CONNECT_WRITE_STREAM = 1;
    static constexpr int CONNECT_READ_STREAM = 2;
    // The window answers the display information once it has reached its input service (a
    // connect of at most ANDROID_CONNECT_SECONDS); a save path once the user has chosen one.
    static constexpr int kDisplayInfoAnswerMs = 90000;
    static constexpr int kSavePathAnswerMs = 3600000;

    explicit IApplicationInstance(const std::string& clientName);
    ~IApplicationInstance() override { CloseAllChannels(); }

    // address: a full link address ("Domain:" and a socket path). Kind 0 event channel
    // (AUTH_STRING), 1 write stream, 2 read stream; any other kind -1 without trying. 0 or -1.
    int Connect(const std::string& address, int kind, int timeout);

    void CloseWindow(const std::string& winID);
    // The window process's DisplayInfoRet.ret, or -1 when the call failed.
    int SetDisplayInfo(const DisplayInfoRecord& display);
    void ActiveWindow(const std::string& winID);
    // The path the user chose; "" when none was chosen or the call failed.
    std::string GetUserSavePath(const std::string& filename);
    void UpdateShareResult(int result, const std::string& description);
    void UpdateShareProgress(uint32_t progress);
    void PauseWindowDisplay(bool pause);

    // The start link of the package as the system daemon names it (a new connection of
    // clientName's); "" when the daemon cannot be reached ("connect to veskdaemonservice failed")
    // or does not answer. abandon, when not null, ends both waits once it is set (the caller's
    // stop). Asked outside any lock a stop takes.
    static std::string AskStartLink(const std::string& clientName, const std::string& packageName,
                                    const std::atomic<bool>* abandon);

    // Starts the window process of app's package: "<start link> app <windowArg>", run through
    // linkPath, the package's start link as the system daemon named it (AskStartLink), when it
    // points at this program as it is installed: its target is, as text, the path this process was
    // started from (InstalledProgramPath), which leads to the new program after an upgrade replaced
    // the running file or its directory; a link to any other path ("invalid linkPath,") is refused.
    // 0 when the child was forked, -1 otherwise. pid gets the fork's result (the
    // child's id, or -1 when the fork failed) and pidfd a pidfd of the child (-1 when none
    // could be opened, which leaves the caller only the pid); neither is written when a check
    // before the fork fails (an empty linkPath: "slink not found"). A child whose exec fails is
    // still started (it ends with status 1).
    int StartAppProcess(const std::string& windowArg, const std::string& linkPath, int& pid,
                        int& pidfd);
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_WINDOWS_IAPPLICATIONINSTANCE_H
