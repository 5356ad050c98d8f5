// The "launcher" role: the command line of the system.
//
//   Vesk launcher <command> [<option> <value>]...
//
//   launcherapp  -n package -c component -t title -i icon path   open an application
//   install      -p package file [-r y]                            install (y/Y: replace)
//   uninstall    -n package [-r y]                                 remove (y/Y: keep its data)
//   listpackages [-s y|n]                  "package:<name>" lines (y: system only, n: others)
//   dumppackage  -n package                                        one package's description
//   createicon   -p directory -n package   copies the package's desktop entry to
//                                          <directory><package>.desktop (no separator added)
//   checkready                                                     "READY" or "NOT READY"
//
// createicon writes the entry as a new file beside the target, renamed into place
// (FileSystemHelper::CopyFile): a link, a FIFO or a file at the target is never written through
// or opened, and a name another user holds there is left as it is. What it could not write it
// says, "Could not create output file <path>: <reason>"; a package without a desktop entry
// fails without a word.
// Results go to standard output only (never standard error); the exit code is 0 or -1 (255).
// launcherapp, install, uninstall and listpackages first start a desktop service process
// (this program with the role "quorvaservice"), which ends at once when one runs already; it
// starts in a session of its own with /dev/null as its standard input, output and error, so
// that a caller reading the launcher's output is never held by it. Every command but
// createicon talks to the desktop service as client "Command"; createicon to the system
// daemon.
//
// A refusal of the desktop service's one-user check is shown by the notice the role is made
// with (IQuorvaService::SetUidRefusalNotice): the program's launcher shows the desktop toast.
// The service of another user does not let the launcher in at all; when the holder of the
// service's lock shows it runs for another user (IQuorvaService::IsAnotherUsersService), each
// command ends as that check ends it: launcherapp 0 with the notice, install and uninstall
// "Install failed" / "Uninstall failed", listpackages as a failed list, dumppackage "package not
// installed!", each with the notice; checkready "NOT READY".
// A socket of the desktop service served by a process that is neither this user's nor root's
// (another user's, or the Android side's) is sent nothing: the command says so on its line,
// "the desktop service's socket is served by another user, uid U pid P: nothing sent" (checkready:
// "NOT READY (" that text ")"), and fails as it does when no service answers.
//
// Threads: one, the caller's; the proxies run their own link threads while a command runs. A
// SIGCHLD handler reaps the service processes the launcher started.
// Ownership: the role object holds nothing; each command makes and destroys its proxies.
// Waits: the desktop service's connect tries for 5 s (checkready: one attempt); createicon
// waits for the daemon at most IVeskDaemonService::kConnectSeconds (then it fails with -1); calls
// wait for their replies at most their proxy's bounds (IQuorvaService::kCommandAnswerMs,
// kInstallAnswerMs, kQuestionAnswerMs; IVeskDaemonService::kAnswerMs), then the command fails.
#ifndef VESK_DESKTOP_LAUNCHER_COMMANDSTART_H
#define VESK_DESKTOP_LAUNCHER_COMMANDSTART_H

#include <string>
#include <utility>
#include <vector>

#include "VeskCommon/h/VeskStart.h"
#include "desktop/protocol/IQuorvaService.h"

namespace Vesk {

class CommandStart : public VeskStart {
public:
    // (option word, value) pairs in command-line order; an option may repeat, the last wins.
    using OptionList = std::vector<std::pair<std::string, std::string>>;

    // refusalNotice: what shows the user a refusal of the one-user check; none: only logged.
    explicit CommandStart(IQuorvaService::UidRefusalNotice refusalNotice = nullptr)
        : m_refusalNotice(refusalNotice) {}

    // argv[0] must be "launcher"; the command word and options follow.
    int Start(int argc, char** argv) override;
    void Stop() override {}

    // The words after the role word: command word, then options. The exit code.
    static int ParseOptions(const std::vector<std::string>& words);
    // Appends the pair; a value that begins with '"' loses its first character and, when it
    // had two or more, its last.
    static void AddOption(OptionList& options, const std::string& option, const std::string& value);
    // Starts a desktop service process without waiting for it; 0, or -1 when it could not be
    // forked (or this program's path could not be read: "readlink error").
    static int StartQuorvaService();
    // The SIGCHLD handler: reaps one ended child.
    static void ReapChildren(int signal);

    static int LauncherApp(OptionList& options);
    static int Install(OptionList& options);
    static int Uninstall(OptionList& options);
    static int ListPackages(OptionList& options);
    static int DumpPackage(OptionList& options);
    static int CreateIcon(OptionList& options);
    static int CheckReady(OptionList& options);

private:
    IQuorvaService::UidRefusalNotice m_refusalNotice;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_LAUNCHER_COMMANDSTART_H
