// The log service: the sink of every process's log records. Served by Vesk_init on the link
// name "log" (AUTH_STRING), it appends the records of method 0 to "VeskServer.log", one per
// line with line feeds, tabs and carriage returns replaced by '*', and the text of method 1 to
// "AospLog.log" as it came, both in the host root's "log" directory. A file that has grown past
// its limit is moved to "<name>.old" (one generation) before the next record.
//
// Threads: the server's event-loop thread (a worker of its pool) takes records in (OnCall) and
// only queues them; each file has one writer thread, the only user of that file after Init,
// which takes one record off its queue and writes it with no lock held (WriteRecord). So a
// record that a writer logs about its own file, and which comes back to this service over the
// process's own log link, never waits for that writer. Sends on that link wait at most
// LOG_SEND_TIMEOUT_SECONDS (ILogService.h), so a record that the loop thread logs itself, or a
// thread that the loop thread waits for, can stall the intake that long at most, never lock it.
// Who may log: a peer that runs under the host's own user id or as root, or a process of the
// Android side (linkauth::IsAndroidSidePeer); any other connection is closed at accept. Of the
// Android side only its system processes may send records (the table in the constructor): an
// application's calls, and any method but WriteLog and WriteAospLog, are refused with status -1
// and one record.
// Ownership: the service owns its LogFile and the queued copies of the records.
// Peer gone: nothing to release; one-way records already queued are written.
// Waits: the intake waits only for a queue's lock, which is held to push or pop one record.
// A queue holds at most LOG_QUEUE_MAX_BYTES of records; the intake drops what does not fit,
// and the writer reports how many were dropped (one W record) when it next writes.
// Teardown: the destructor (Shutdown) stops the server first (no call reaches the service after
// that), then stops and joins the writers; records still queued are not written.
#ifndef VESK_SERVICEHOST_LOGSERVICE_H
#define VESK_SERVICEHOST_LOGSERVICE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/server/Service.h"

namespace Vesk {

// Size above which a log is moved to ".old" before the next record, and the queue limit.
constexpr off_t SERVER_LOG_LIMIT = 52428800;
constexpr off_t AOSP_LOG_LIMIT = 104857600;
constexpr size_t LOG_QUEUE_MAX_BYTES = 64u << 20;

// The two open logs and their rotation. A log file is opened only as a regular file of this
// process's user with a single link, never through a symbolic link: the service may hold
// CAP_DAC_OVERRIDE, and must not append to a file someone else placed at its path. A rotation
// replaces only a ".old" copy of this user, moves the file there and creates the new one
// exclusively (O_EXCL, no link followed). The files are reached through their directory,
// opened once without following a link and checked to be a directory of this user, so a
// "log" directory replaced by a link leads nowhere.
//
// A failed rotation never stops the log: the records go on into the file that is open (also
// when it already carries the ".old" name), the failure is printed once on standard output,
// and the rotation is tried again before each later record until it succeeds. A failed write is
// printed once until a write succeeds again.
//
// Threads: Open on one thread before the writers start; after that each file's Write is called
// by its own writer only. Ownership: owns the two descriptors; the destructor closes them.
class LogFile {
public:
    LogFile(const std::string& serverLogPath, const std::string& aospLogPath,
            off_t serverLimit = SERVER_LOG_LIMIT, off_t aospLimit = AOSP_LOG_LIMIT);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creating with mode 0600 when missing) the server log, then the AOSP log. 0, or -1
    // after one standard-output line naming the file that failed.
    int Open();
    // One record and a line feed / the text as it is.
    void WriteServerLog(const std::string& record);
    void WriteAospLog(const std::string& text);

private:
    struct LogStream {
        std::string path;
        std::string dir;   // the directory part of path, opened as dirFd by Open
        std::string name;  // the file name within it
        int dirFd = -1;
        off_t limit = 0;
        const char* writeFailed = "";  // the standard-output line of a failed write
        int fd = -1;
        off_t size = 0;
        bool renamed = false;  // the open file carries the ".old" name, the new one is missing
        bool rotationReported = false;
        bool writeReported = false;
    };

    static int OpenStream(LogStream& log, bool exclusive, int* err);
    static int Rotate(LogStream& log);
    static void Write(LogStream& log, const std::string& text, bool lineFeed);

    LogStream m_serverLog;
    LogStream m_aospLog;
};

class LogService : public Service {
public:
    LogService();
    ~LogService() override;

    // Builds the two paths, opens both logs and serves "log" in the background; 0 or -1.
    // Called once, before StartWriters.
    int Init();
    // Starts the server-log writer, then the AOSP-log writer. Once, after Init succeeded.
    void StartWriters();
    // The writers end at their next check; the link server goes on.
    void Stop();
    bool IsRunning() const { return m_running; }

protected:
    void Dispatch(Call& call, Result& result) override {}
    // The record intake: method 0 or 1, params a LogInfo; anything else is ignored.
    void OnCall(Call& call, Result& result, const std::string& peer) override;
    // The file work of one record, on the writer of its file, with no lock held.
    virtual void WriteRecord(uint32_t method, std::string& record);
    // Stops the server, then the writers, and joins them; idempotent. A derived service that
    // overrides WriteRecord calls it first in its own destructor, as servers call StopServer.
    void Shutdown();

private:
    struct RecordQueue {
        std::deque<std::string> records;
        size_t bytes = 0;
        uint64_t dropped = 0;
        std::mutex mutex;
        std::condition_variable cond;
    };

    void ServerLogWriter();
    void AospLogWriter();
    void RunWriter(RecordQueue& queue, uint32_t method);

    std::atomic<bool> m_running{true};
    std::unique_ptr<LogFile> m_logFile;
    std::thread m_serverLogWriter;
    std::thread m_aospLogWriter;
    RecordQueue m_serverLogQueue;
    RecordQueue m_aospLogQueue;
};

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_LOGSERVICE_H
