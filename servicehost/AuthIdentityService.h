// The key keeper of the link authentication, served by Vesk_init on the link name
// "authIdentity" with AUTH_WHITELIST. For each AK that one end of a connection registers
// (CreateSK) it makes a fresh SK from the random source, keeps it and returns it; the other
// end fetches it once by the AK (GetSK), which forgets it. Init is also the step at which the
// service host checks the container network and sets up the host root and its directories.
//
// Who is served (CheckWhitelist): a peer whose executable is this program (Vesk_init) or the
// main program beside it (Vesk), running under this service's user id or root, or a process
// of the Android side, whose executable reads "/system/bin/authenticator" while no such file
// exists in this process's view of the file system. "Is" means the very file (device and
// inode): a file at the same path in a peer's own root, whoever runs it, is another program.
// The main program is the file found beside this program at its start, held open for the
// session (an upgrade that replaces it leaves its running processes theirs), or the file at
// that path in this process's view now, however it came there: renamed over the first, or in
// a new directory made at the directory's name. A file admitted at the path is held as the
// first one is, the last kMaxHeldUpgrades of them, so a session whose processes run an earlier
// upgrade keeps working after the next. The path is trusted through every directory on it:
// whoever may write one of them may put a main program there. The Android side's applications
// (and every class but the desktop user's programs and the Android side's system processes) are
// closed at accept, before this check: they get no key. Every peer admitted may call CreateSK
// and GetSK, the desktop user's programs JudgeProcess too (the table in the constructor); any
// other call is refused with status -1 and one record.
// Each key keeps its maker (KeyMaker): the pid, uid and start time of the process at the other
// end of the connection that registered it (the start time read through SO_PEERPIDFD, so that a
// later process that took the pid number is never that maker), and the side this service judged
// for that connection with its privilege when it admitted it; GetSK hands them back with the key.
// JudgeProcess answers the side of a process named by its pid and start time (JudgeProcessSide),
// for the desktop user's servers, which may not look at another user's processes. A server or
// client that may not look at its peer itself (the Android side's processes run as root, the
// desktop user's programs do not) takes the peer's class from there, for the peer that made the key
// it shows. Keys count against their holder (SecretKeyStore): the system's own programs and the
// Android side apart, so that the Android side cannot fill the room of the user's own programs, and
// the Android side's applications apart from its system processes. Which side a connection is
// on is decided once, when it is admitted: a process that executes another file afterwards
// keeps the room it was admitted with.
//
// Threads: the server's event-loop thread (a worker of its pool) runs the whitelist check of
// every new connection and its methods, one at a time; m_keyMutex still guards the key map,
// so CreateSK and GetSK may be called from any thread. The random read of CreateSK happens
// outside the lock.
// Ownership: the keys exist only in this object's memory (never logged or written anywhere),
// bounded by SecretKeyStore's limits, and are wiped when they leave it or with the object.
// Peer gone: a peer that leaves mid-call loses only its reply; keys it registered expire.
// Waits: none of its own; Init runs the container script's network check, at most its bound
// (kCheckNetMs), and ends it at once when a stop signal of the process comes (StopSignals).
// Teardown: the destructor stops the server before its members go.
#ifndef VESK_SERVICEHOST_AUTHIDENTITYSERVICE_H
#define VESK_SERVICEHOST_AUTHIDENTITYSERVICE_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "link/auth/LinkAuth.h"
#include "link/server/Service.h"
#include "servicehost/SecretKeyStore.h"

namespace Vesk {

// Where a process of the Android side finds itself.
const std::string ANDROID_AUTHENTICATOR_PATH = ANDROID_SIDE_EXEC;
// The service host's executable name, and the main program's, in the same directory.
const std::string SERVICE_HOST_EXEC = "Vesk_init";
const std::string MAIN_PROGRAM_EXEC = "Vesk";

class AuthIdentityService : public Service {
public:
    // How many files admitted at the main program's path since the start are held beside the
    // first: the upgrades of one session. Past it the oldest is let go, and processes still
    // running it are refused.
    static constexpr size_t kMaxHeldUpgrades = 8;

    AuthIdentityService();
    ~AuthIdentityService() override;

    // Own paths, network check, host root and directories, then serving in the background.
    // 0 when serving, -1 (with a record) otherwise.
    int Init();
    // Reads this program's path and derives the main program's; 0 or -1.
    int InitExecPath();
    // The main program's path for the service host's path: its first "Vesk_init" must end it.
    static bool MainProgramPath(const std::string& hostPath, std::string* mainPath);

    // A fresh SK registered for ak ("" when the random source failed or the key map is full).
    std::string CreateSK(const std::string& ak);
    // The SK registered for ak, forgotten by this call; "" when there is none. Its maker in
    // *maker when given: the process that registered it, as this service judged it.
    std::string GetSK(const std::string& ak, KeyMaker* maker = nullptr);

protected:
    void Dispatch(Call& call, Result& result) override;
    bool CheckWhitelist(int fd) override;

private:
    bool IsServedUser(int fd);
    // Whether process pid executes this program or the main program beside it (the files
    // themselves, compared by device and inode: one held since it was found, or the one at its
    // path now, held from then on); false when neither can be looked at.
    bool IsOwnProgram(pid_t pid);
    // Holds fd (O_PATH, of a file admitted at the main program's path), letting the oldest go
    // past kMaxHeldUpgrades.
    void HoldUpgrade(int fd);

    std::unique_ptr<linkauth> m_linkAuth;
    SecretKeyStore m_keyMap;
    std::mutex m_keyMutex;
    std::string m_kInitExecPath;
    std::string m_kExecPath;
    // Whether m_kExecPath, in this process's view, stood beside this very program when
    // InitExecPath looked; the main program is never admitted otherwise.
    bool m_mainPathFound = false;
    // The main program's file found there at that time (O_PATH), -1 when there was none.
    int m_mainProgram = -1;
    // Files admitted at m_kExecPath since (O_PATH), oldest first; the loop thread's own.
    std::deque<int> m_upgrades;
};

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_AUTHIDENTITYSERVICE_H
