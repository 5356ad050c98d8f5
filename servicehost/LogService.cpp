// The log service: every process's records appended to "VeskServer.log" and "AospLog.log", each
// rotated to ".old".
#include "servicehost/LogService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ilogservice/h/LogService.pb.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/ILogService.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr char kTag[] = "LogService";

// The failures of the log files go to standard output: the log itself may be what failed.
void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Writes every byte of the two pieces; 0, or the errno of the failed write.
int WriteAll(int fd, const char* data, size_t length, const char* tail, size_t tailLength) {
    struct iovec iov[2] = {{const_cast<char*>(data), length},
                           {const_cast<char*>(tail), tailLength}};
    struct iovec* next = iov;
    int count = 2;
    size_t left = length + tailLength;
    while (left > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        size_t done = static_cast<size_t>(n);
        left -= done;
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace

// ---- LogFile ----

namespace {

void SplitPath(const std::string& path, std::string* dir, std::string* name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

}  // namespace

LogFile::LogFile(const std::string& serverLogPath, const std::string& aospLogPath,
                 off_t serverLimit, off_t aospLimit) {
    SplitPath(serverLogPath, &m_serverLog.dir, &m_serverLog.name);
    SplitPath(aospLogPath, &m_aospLog.dir, &m_aospLog.name);
    m_serverLog.path = serverLogPath;
    m_serverLog.limit = serverLimit;
    m_serverLog.writeFailed = "write vesk log failed!";
    m_aospLog.path = aospLogPath;
    m_aospLog.limit = aospLimit;
    m_aospLog.writeFailed = "write aosp log failed!";
}

LogFile::~LogFile() {
    for (LogStream* log : {&m_serverLog, &m_aospLog}) {
        if (log->fd >= 0) {
            close(log->fd);
            log->fd = -1;
        }
        if (log->dirFd >= 0) {
            close(log->dirFd);
            log->dirFd = -1;
        }
    }
}

// 0; -1 when the file cannot be opened or created (*err its errno); -2 when what is at the
// path is refused. No record: a rotation retries it before every record, and a record of each
// try would come back to this file as one more record to write.
int LogFile::OpenStream(LogStream& log, bool exclusive, int* err) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the open; it is refused below.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (exclusive) {
        flags |= O_EXCL;
    }
    int fd = openat(log.dirFd, log.name.c_str(), flags, 0600);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        *err = EPERM;
        return -2;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    if (log.fd >= 0) {
        close(log.fd);
    }
    log.fd = fd;
    log.size = st.st_size;
    return 0;
}

int LogFile::Open() {
    struct Step {
        LogStream* log;
        const char* createFailed;
        const char* openFailed;
    } steps[] = {
        {&m_serverLog, "log file init, create vesk log failed!",
         "log file init, open vesk log failed!"},
        {&m_aospLog, "log file init, create aosp log failed!",
         "log file init, open aosp log failed!"},
    };
    for (const Step& step : steps) {
        if (step.log->dirFd < 0) {
            step.log->dirFd = FileSystemHelper::OpenDirectoryNoFollow(step.log->dir, geteuid());
            if (step.log->dirFd < 0) {
                Print(step.createFailed);
                Vesk::Log(kError, kTag, "log directory refused: ", step.log->dir);
                return -1;
            }
        }
        int err = 0;
        int rc = OpenStream(*step.log, false, &err);
        if (rc == -1) {
            Print(step.createFailed);
            Vesk::Log(kError, kTag, "open log file failed, errno=", err, ": ", step.log->path);
            return -1;
        }
        if (rc == -2) {
            Print(step.openFailed);
            Vesk::Log(kError, kTag,
                      "log file refused, not a regular file of this user with one link: ",
                      step.log->path);
            return -1;
        }
    }
    return 0;
}

// Moves the file to ".old" and opens a new one. The open file is kept until the new one is
// there, so a failure at any step leaves records going into the file that is open; the next
// record tries again from the step that failed.
int LogFile::Rotate(LogStream& log) {
    std::string old = log.path + ".old";
    std::string oldName = log.name + ".old";
    std::string failure;
    int err = 0;
    if (!log.renamed) {
        struct stat st {};
        if (fstatat(log.dirFd, oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid != geteuid()) {
            // Not this service's copy: it is neither removed nor replaced.
            err = EPERM;
            failure = "log file save, unlink failed, " + std::to_string(err);
        } else if (unlinkat(log.dirFd, oldName.c_str(), 0) != 0 && errno != ENOENT) {
            err = errno;
            failure = "log file save, unlink failed, " + std::to_string(err);
        } else if (renameat(log.dirFd, log.name.c_str(), log.dirFd, oldName.c_str()) != 0) {
            err = errno;
            failure = "log file save, rename failed!";
        } else {
            log.renamed = true;
        }
    }
    if (failure.empty() && OpenStream(log, true, &err) != 0) {
        failure = "log file init, create log file failed!";
    }
    if (!failure.empty()) {
        if (!log.rotationReported) {
            log.rotationReported = true;
            Print(failure);
            Vesk::Log(kError, kTag, "rotate failed, errno=", err,
                      ", writing on to the open file: ", log.renamed ? old : log.path);
        }
        return -1;
    }
    log.renamed = false;
    log.rotationReported = false;
    return 0;
}

void LogFile::Write(LogStream& log, const std::string& text, bool lineFeed) {
    if (log.fd < 0) {
        return;
    }
    if (log.size > log.limit) {
        (void)Rotate(log);
    }
    int err = WriteAll(log.fd, text.data(), text.size(), "\n", lineFeed ? 1 : 0);
    if (err != 0) {
        if (!log.writeReported) {
            log.writeReported = true;
            Print(log.writeFailed);
            Vesk::Log(kError, kTag, "write log file failed, errno=", err, ": ", log.path);
        }
        // The file may hold part of the record; its size is known only to the file system.
        struct stat st {};
        if (fstat(log.fd, &st) == 0) {
            log.size = st.st_size;
        }
        return;
    }
    log.writeReported = false;
    log.size += static_cast<off_t>(text.size() + (lineFeed ? 1 : 0));
}

void LogFile::WriteServerLog(const std::string& record) {
    Write(m_serverLog, record, true);
}

void LogFile::WriteAospLog(const std::string& text) {
    Write(m_aospLog, text, false);
}

// ---- LogService ----

LogService::LogService() : Service(LOG_SERVER_NAME) {
    // Records of the desktop user's programs and of the Android side's system processes; an
    // Android application has no log of its own here. No streams.
    const unsigned loggers = CALLERS_DESKTOP | CALLER_ANDROID_SYSTEM;
    SetCallerTable({
        {LOG_METHOD_WRITE_LOG, "WriteLog", loggers},
        {LOG_METHOD_WRITE_AOSP_LOG, "WriteAospLog", loggers},
    });
}

LogService::~LogService() {
    Shutdown();
    m_logFile.reset();
}

void LogService::Shutdown() {
    StopServer();
    Stop();
    if (m_serverLogWriter.joinable()) {
        m_serverLogWriter.join();
    }
    if (m_aospLogWriter.joinable()) {
        m_aospLogWriter.join();
    }
}

int LogService::Init() {
    Log(kInfo, kTag, "init service");
    if (m_serverLogWriter.joinable() || m_aospLogWriter.joinable()) {
        Log(kError, kTag, "init service, writers already running");
        return -1;
    }
    std::string dir =
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_LOG);
    if (dir.empty()) {
        // Without a host root the paths would be relative to the working directory.
        Print("log file init, create vesk log failed!");
        Log(kError, kTag, "init service, init log file failed!");
        return -1;
    }
    m_logFile =
        std::make_unique<LogFile>(JoinPath(dir, SERVER_LOG_FILE), JoinPath(dir, AOSP_LOG_FILE));
    if (m_logFile->Open() != 0) {
        Log(kError, kTag, "init service, init log file failed!");
        return -1;
    }
    // Records come from this host's own user, root and the Android side only.
    EnablePeerCheck(true);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(LOG_LINK);
    return EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING);
}

void LogService::StartWriters() {
    if (!m_logFile || m_serverLogWriter.joinable() || m_aospLogWriter.joinable()) {
        Log(kError, kTag, "start writers: not initialized or already running");
        return;
    }
    m_serverLogWriter = std::thread(&LogService::ServerLogWriter, this);
    m_aospLogWriter = std::thread(&LogService::AospLogWriter, this);
}

void LogService::Stop() {
    // Cleared under each queue's lock in turn: a writer that has just found its queue empty
    // is either not yet waiting (and sees the flag) or waiting (and gets the notification).
    for (RecordQueue* queue : {&m_serverLogQueue, &m_aospLogQueue}) {
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            m_running = false;
        }
        queue->cond.notify_all();
    }
}

void LogService::OnCall(Call& call, Result& result, const std::string& peer) {
    RecordQueue* queue = nullptr;
    switch (call.methodid()) {
        case LOG_METHOD_WRITE_LOG:
            queue = &m_serverLogQueue;
            break;
        case LOG_METHOD_WRITE_AOSP_LOG:
            queue = &m_aospLogQueue;
            break;
        default:
            return;
    }
    result.set_status(0);
    Vesk::protobuf::log::LogInfo info;
    if (!info.ParseFromString(call.params())) {
        Log(kError, kTag, "Transacted parameters parse error:", "logInfo");
        result.set_status(-1);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        size_t size = info.data().size();
        if (size > LOG_QUEUE_MAX_BYTES - queue->bytes) {
            ++queue->dropped;
            return;
        }
        queue->bytes += size;
        queue->records.push_back(std::move(*info.mutable_data()));
    }
    queue->cond.notify_all();
}

void LogService::ServerLogWriter() {
    RunWriter(m_serverLogQueue, LOG_METHOD_WRITE_LOG);
}

void LogService::AospLogWriter() {
    RunWriter(m_aospLogQueue, LOG_METHOD_WRITE_AOSP_LOG);
}

void LogService::RunWriter(RecordQueue& queue, uint32_t method) {
    for (;;) {
        std::string record;
        uint64_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.cond.wait(lock, [&] { return !m_running || !queue.records.empty(); });
            if (!m_running) {
                return;
            }
            record.swap(queue.records.front());
            queue.records.pop_front();
            queue.bytes -= record.size();
            dropped = queue.dropped;
            queue.dropped = 0;
        }
        if (dropped != 0) {
            Log(kWarning, kTag, "log queue full, dropped ", dropped, " records of method ", method);
        }
        WriteRecord(method, record);
    }
}

void LogService::WriteRecord(uint32_t method, std::string& record) {
    if (method == LOG_METHOD_WRITE_LOG) {
        for (char& c : record) {
            if (c == '\n' || c == '\t' || c == '\r') {
                c = '*';
            }
        }
        m_logFile->WriteServerLog(record);
    } else {
        m_logFile->WriteAospLog(record);
    }
}

}  // namespace Vesk
