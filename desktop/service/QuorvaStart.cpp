// The "quorvaservice" role's start: the single-instance lock, the Qt application and the service,
// the event loop and the clean-up.
#include "desktop/service/QuorvaStart.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "desktop/gui/QtDisplay.h"
#include "desktop/service/QuorvaService.h"
#include "link/host/StopSignals.h"
#include "link/host/UserLockFile.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "QuorvaStart";

// The process-wide lock's descriptor: -1 while the lock is not held.
int g_lockFd = -1;

// The service while the event loop may run, for the loss of the display; main thread only.
std::unique_ptr<QuorvaService> g_service;
QtMessageHandler g_previousHandler = nullptr;

// Qt's X platform says this, on the main thread, right before it ends the process with exit()
// when its display went away (the X server ended, as at a logout).
constexpr char kDisplayLost[] = "The X11 connection broke";

// The thread that stops the service on SIGTERM, SIGINT or SIGHUP; main thread only.
std::thread g_signalThread;

// The signal thread: the first stop signal stops the service as its stop call does; a Wake (the
// service's end) ends it with nothing done. Later signals find the stop under way.
void StopOnSignal(QuorvaService* service) {
    int sig = StopSignals::Wait();
    if (sig != 0) {
        Log(kInfo, kTag, "quorva service stops on signal ", sig);
        service->StopService(false);
    }
}

// Ends the signal thread (its stop, when it asked for one, is the service's own to join): none of
// the process's threads uses the service once it goes.
void EndSignalThread() {
    if (g_signalThread.joinable()) {
        StopSignals::Wake();
        g_signalThread.join();
    }
}

// The display's loss as Qt reports it: the service stops in order here (windows, container,
// mount, modules, its link server), its object goes and the lock is released, before Qt's
// exit() can run down a process whose threads still use what it destroys. Other messages go
// on to the handler there was.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(kDisplayLost) && g_service && QCoreApplication::instance() != nullptr &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        Log(kError, kTag, "display lost, the service stops: ", message.toStdString());
        EndSignalThread();
        g_service->StopService(false);
        g_service->JoinStopThread();
        g_service.reset();
        QuorvaStart::Unlock();
        Log(kInfo, kTag, "stopped for the display's loss");
    }
    if (g_previousHandler != nullptr) {
        g_previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

int QuorvaStart::Start(int argc, char** argv) {
    if (Logger::Instance().Connect() != 0) {
        Log(kError, kTag, "vlog server connect failed!");
        return -1;
    }
    if (!TryLock()) {
        Log(kError, kTag, "try lock failed");
        return -1;
    }
    int result = RunService(argc, argv);
    Unlock();
    return result;
}

bool QuorvaStart::TryLock() {
    static const UserLockFile::Names kNames = {"single-instance lock",
                                               "the desktop service does not start"};
    std::string path = VeskFileSystemHelper::GetInstance()->GetLockFile(kLockKey);
    if (path.empty()) {
        Log(kError, kTag, "qrvss get lockfile failed");
        return false;
    }
    // Only this user can open the lock (UserLockFile), so no other user keeps the service out.
    // Its descriptor is close-on-exec: the processes the service starts (its windows) must not
    // hold its lock on after it ends.
    int fd = -1;
    int error = 0;
    switch (UserLockFile::TryTake(path, kNames, &fd, &error)) {
        case UserLockFile::Take::kTaken:
            g_lockFd = fd;
            return true;
        case UserLockFile::Take::kOpenFailed:
            Log(kWarning, kTag, "qrvs try lock, open failed, errno:", error);
            return false;
        case UserLockFile::Take::kBusy:
        case UserLockFile::Take::kLockFailed:
            Log(kWarning, kTag, "qrvs try lock, lock failed, errno:", error);
            ReportLockHolders(path);
            return false;
        case UserLockFile::Take::kRefused:
            return false;
    }
    return false;
}

void QuorvaStart::Unlock() {
    // The lock is the descriptor's (flock): closing it releases it.
    if (g_lockFd >= 0) {
        close(g_lockFd);
        g_lockFd = -1;
    }
}

void QuorvaStart::ReportLockHolders(const std::string& lockFile) {
    // The holders of its lock, and this user's processes that hold the file open without one
    // (an older program of the system that made the file for all to read).
    std::vector<UserLockFile::Holder> holders = UserLockFile::FindHolders(lockFile);
    if (holders.empty()) {
        Log(kError, kTag, "get pids failed");
        return;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) {
        Log(kError, kTag, "read self link error:", errno);
        return;
    }
    for (const UserLockFile::Holder& holder : holders) {
        if (holder.exeError != 0) {
            // A process this one may not look into (another user's, or one of this user's with
            // raised capabilities, as an earlier service may run): what is known of it is said.
            Log(kError, kTag, "file(", lockFile, ") locked by process(", holder.pid,
                ", exe: not readable by this process, errno ", holder.exeError,
                ", uid:", holder.uid, ", cmd:", holder.command, ")!");
            continue;
        }
        if (holder.exe == self) {
            continue;
        }
        Log(kError, kTag, "file(", lockFile, ") locked by process(", holder.pid,
            ", exe:", holder.exe, ", cmd:", holder.command, ")!");
    }
}

int QuorvaStart::RunService(int argc, char** argv) {
    Log(kInfo, kTag, "quorva start");
    // Caught before anything of the service runs: a signal from here on waits for the signal
    // thread, which the started service gets. And caught before the shared storage's mount:
    // libfuse's loop takes SIGTERM, SIGINT and SIGHUP for itself only while they are at their
    // default, and would end the mount on them, not the service.
    if (!StopSignals::Install({SIGTERM, SIGINT, SIGHUP})) {
        Log(kError, kTag, "stop signals cannot be handled, errno=", errno);
        return -1;
    }
    // Qt would end the process on a display that does not open, with no word of ours.
    std::string why;
    if (QtDisplay::Check(&why) == QtDisplay::ABSENT) {
        Log(kError, kTag, "no display for the service: ", why);
        return -1;
    }
    int result = 0;
    auto app = std::make_unique<QApplication>(argc, argv);
    g_service = std::make_unique<QuorvaService>();
    g_previousHandler = qInstallMessageHandler(&OnQtMessage);
    if (g_service->Init() != 0) {
        Log(kError, kTag, "quorvaservice init failed");
        result = -1;
    } else {
        g_signalThread = std::thread(&StopOnSignal, g_service.get());
        while (g_service->IsRunning()) {
            int code = QApplication::exec();
            Log(kInfo, kTag, "qtApp exit, ret=", code);
            if (code == kAudioReconnectCode) {
                g_service->ReconnectAudio(kAudioReconnectCode);
            }
        }
        EndSignalThread();
        g_service->JoinStopThread();
        if (g_service->StartFailed()) {
            Log(kError, kTag, "quorvaservice init failed");
            result = -1;
        }
    }
    g_service.reset();
    qInstallMessageHandler(g_previousHandler);
    app.reset();
    return result;
}

}  // namespace Vesk
