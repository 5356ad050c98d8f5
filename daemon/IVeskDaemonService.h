// Client proxy of the system daemon (link name "veskDaemon"): one synchronous call of the
// daemon's protocol per operation (VeskDaemonProtocol.h), each sent with runInPool false, its
// reply turned into a plain value. Every user makes its own proxy under a client name of its
// own ("quorvaservice", "Command", ...).
//
// Threads: any thread may call, several at once; the link matches each reply to its caller.
// The proxy keeps no state of its own besides the base's connection.
// Ownership: whoever makes a proxy owns it; destroying it closes its channels. Results are
// plain values; the map arguments belong to the caller and are changed only as each
// operation says.
// Peer gone: a waiting call returns its failure value (-1, "", false or the caller's map
// unchanged) with one record. The next call then runs Reconnect, which makes one connection
// attempt; when that fails the call fails the same way.
// Waits: Connect retries every 100 ms for the seconds given (kConnectSeconds where the daemon is
// needed now), and no longer once its abandon flag is set. Every call waits for its reply at most
// kAnswerMs (a Reconnect before it as long), and not once the owner's stop flag (given at
// construction) is set or the link abandoned (IService::Abandon, the stop's: the calls waiting
// end at once, later ones fail without a connection attempt): a daemon that stopped answering
// holds no caller past the bound, and none past its owner's stop. A stop flag alone is looked at
// within a second. Many calls for one piece of work (a catalogue) go under one SilencePass: once
// one of them has waited out kAnswerMs, the daemon has gone silent, and the pass's later calls
// fail at once, so a silent daemon costs the work one bound, not one per call.
#ifndef VESK_DAEMON_IVESKDAEMONSERVICE_H
#define VESK_DAEMON_IVESKDAEMONSERVICE_H

#include <atomic>
#include <string>
#include <unordered_map>

#include "link/client/IService.h"

namespace Vesk {

class IVeskDaemonService : public IService {
public:
    using ItemMap = std::unordered_map<std::string, std::string>;

    // How long a user that needs the daemon now (a window's start, an icon's save, the launcher's
    // createicon, a window's about box) waits for it to take the connection: the daemon runs for
    // the whole session, so one that takes none this long has gone, and the user fails with its
    // record instead of waiting for it without end.
    static constexpr int kConnectSeconds = 5;
    // How long a call waits for the daemon's answer: the daemon answers from its own files at
    // once, so one silent this long (stopped, or its disk hung) has failed the call, which
    // returns its failure value with one record instead of holding its caller.
    static constexpr int kAnswerMs = 5000;

    // The daemon calls a thread makes while the object lives, by any proxy, as one piece of
    // work: after a call that failed at its bound, the later ones fail at once without being
    // sent, and the pass's end writes one record counting them. Passes nest: the inner one
    // counts alone.
    class SilencePass {
    public:
        explicit SilencePass(const char* work);
        ~SilencePass();
        SilencePass(const SilencePass&) = delete;
        SilencePass& operator=(const SilencePass&) = delete;

    private:
        friend class IVeskDaemonService;
        const char* m_work;
        SilencePass* m_before;
        bool m_silent = false;
        size_t m_skipped = 0;
    };

    // stop, when not null, is the owner's: once it is set, every call fails at once, a waiting
    // one within a second, and no connection is made again. It must outlive the proxy.
    explicit IVeskDaemonService(const std::string& clientName,
                                const std::atomic<bool>* stop = nullptr);
    ~IVeskDaemonService() override { CloseAllChannels(); }

    // Opens the authenticated event channel to the daemon; 0 or -1. timeoutSeconds follows
    // EstablishEventChannel: 0 makes one attempt, a negative count is refused; abandon, when
    // not null (else the stop flag, when given), ends the wait for the daemon once it is set.
    int Connect(int timeoutSeconds, const std::atomic<bool>* abandon = nullptr);

    // Resolution section chosen by the daemon's graphics class (softRender is sent and not
    // used there) / window-size section chosen by softRender. Each pair is inserted: a key
    // already in the map keeps its value; on failure the map is unchanged (GetWindowSizes:
    // false).
    void GetAppResolutions(ItemMap* resolutions, bool softRender);
    bool GetWindowSizes(ItemMap* sizes, bool softRender);
    std::string GetWindowSize(const std::string& packageName, bool softRender);

    // Host files. The saves and GenStartLink give the daemon's 0 or -1, or -1 when the call
    // failed; the path queries give "" for a refused package name or a failed call; the
    // removals cannot tell whether anything was removed.
    void RemoveIcon(const std::string& packageName);
    int SaveIcon(const std::string& packageName, const std::string& content);
    void RemoveDesktop(const std::string& packageName);
    int SaveDesktop(const std::string& packageName, const std::string& text);
    int GenStartLink(const std::string& packageName);
    void RemoveStartLink(const std::string& packageName);
    std::string GetStartLinkPath(const std::string& packageName);
    std::string GenIconPath(const std::string& packageName);
    std::string GetDesktopPath(const std::string& packageName);

    // Host paths; "" on failure.
    std::string GetHostRoot();
    std::string GetHostDir(int subdir);
    std::string GetLockFile(int lockFile);

    // Link-address registry and about information; "" when absent or on failure.
    std::string GetLinkPath(const std::string& serviceName);
    void SetLinkPath(const std::string& serviceName, const std::string& linkPath);
    void SetContainerLink(const std::string& containerIP);
    std::string GetAboutInfo(const std::string& key);

    // Global settings: the whole section replaces *settings (true) only when the reply names
    // the map "global"; otherwise false and *settings unchanged. The setters give the daemon's
    // result (the configuration file rewritten), false when the call failed, without a record.
    bool GetGlobalSettings(ItemMap* settings);
    bool SetGlobalSettings(const ItemMap& settings);
    bool SetGlobalSetting(const std::string& key, const std::string& value);
    // Any section's item into *value (true, also for an absent item, which gives "");
    // false and *value unchanged when the call failed.
    bool GetCommonConfig(const std::string& section, const std::string& key, std::string* value);

protected:
    // One connection attempt (Connect(0)), its handshake within kAnswerMs, none once abandoned;
    // the link runs it when a call finds the proxy disconnected.
    int Reconnect() override;

private:
    // The one way this proxy calls the daemon: a synchronous call within kAnswerMs, ended by the
    // stop flag or Abandon; the link's status.
    int Call(uint32_t methodId, const google::protobuf::MessageLite& request,
             google::protobuf::MessageLite* reply);

    const std::atomic<bool>* m_stop;
};

}  // namespace Vesk

#endif  // VESK_DAEMON_IVESKDAEMONSERVICE_H
