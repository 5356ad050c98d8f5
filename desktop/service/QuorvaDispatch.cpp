// The desktop service's call table: one handler per method identifier that parses the request, runs
// the operation and packs the reply.
#include "desktop/service/QuorvaDispatch.h"

#include <cerrno>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "daemon/IVeskDaemonService.h"
#include "desktop/protocol/QuorvaMessages.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/service/QuorvaService.h"
#include "desktop/service/QuorvaService_p.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"

namespace Vesk {

using namespace quorva_service;

namespace pb = Vesk::protobuf::Quorva;

// Static handlers, one per method, all with the shape (service, call, result). Each one parses
// call.params() into its request message and calls the service member of the same name. Only
// methods of the call kind pack a reply through PackResponse. One-way handlers leave result as
// Parse set it.
struct QuorvaDispatch::Handlers {
    template <typename Message>
    static bool Parse(Service::Call& call, Service::Result& result, Message& request,
                      const char* word) {
        result.set_status(0);
        if (!request.ParseFromString(call.params())) {
            Log(kError, kTag, "Transacted parameters parse error:", word);
            result.set_status(-1);
            return false;
        }
        return true;
    }

    // The reply is a default pb::Result with no field set, so the caller learns only that the call
    // was handled, not how the launch went.
    static void LaunchApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::AppInfo request;
        if (!Parse(call, result, request, "appInfo")) {
            return;
        }
        ApplicationInfo info = ApplicationInfoFromMessage(request);
        // Whatever issysapp the message carried, a launch is always treated as a non-system
        // application.
        info.isSysApp = false;
        s.LaunchApplication(info);
        PackResponse(pb::Result(), result);
    }

    // One-way: only the package name of the request is used, and nothing is packed.
    static void CloseApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            s.CloseApplication(request.packagename());
        }
    }

    static void InstallApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::InstallParam request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        pb::InstallParam reply;
        // The reply reuses the request's message type with only status set from the service's
        // return value.
        reply.set_status(s.InstallApplication(request.packagepath(), request.replace()));
        PackResponse(reply, result);
    }

    static void UninstallApplication(QuorvaService& s, Service::Call& call,
                                     Service::Result& result) {
        pb::UnInstallParam request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        pb::UnInstallParam reply;
        reply.set_status(s.UninstallApplication(request.packagename(), request.retaindata()));
        PackResponse(reply, result);
    }

    // The request parameters are never parsed, so Parse does not set a status here. Every entry
    // the service returns goes out with its icon as a path. The service's status is set after the
    // entries, whatever the list holds.
    static void GetAppListInfo(QuorvaService& s, Service::Call&, Service::Result& result) {
        std::vector<ApplicationInfo> infos;
        int status = s.GetAppListInfo(infos);
        pb::AppListInfo reply;
        for (const ApplicationInfo& info : infos) {
            FillAppInfo(info, IconForm::PATH, reply.add_appinfo());
        }
        reply.set_status(status);
        PackResponse(reply, result);
    }

    // The icon bytes go to the daemon; the record then carries the stored icon's path.
    static bool StoreIcon(QuorvaService& s, const pb::AppInfo& msg, ApplicationInfo& info) {
        // A nonzero SaveIcon return leaves info.iconPath as read from the message, and the caller
        // then drops the record.
        if (s.SaveIcon(msg.packagename(), msg.icon()) != 0) {
            return false;
        }
        info.iconPath = s.GenIconPath(msg.packagename());
        return true;
    }

    static void UpdateApplicationInfo(QuorvaService& s, Service::Call& call,
                                      Service::Result& result) {
        pb::AppInfo request;
        if (!Parse(call, result, request, "appInfo")) {
            return;
        }
        ApplicationInfo info = ApplicationInfoFromMessage(request);
        // The icon, start link and desktop entry: a daemon gone silent costs them one bound.
        IVeskDaemonService::SilencePass pass("the package's report");
        // pass must be declared before StoreIcon. It lives until the handler returns, so one bound
        // covers both the icon save and the service's update. If the icon save fails, the whole
        // update is dropped; this one-way method has no reply to report it.
        if (!StoreIcon(s, request, info)) {
            Log(kError, kTag, "save icon failed");
            return;
        }
        s.UpdateApplicationInfo(request.action(), info);
    }

    static void UpdateApplicationInfosAll(QuorvaService& s, Service::Call& call,
                                          Service::Result& result) {
        pb::AppListInfo request;
        if (!Parse(call, result, request, "appListInfo")) {
            return;
        }
        // Example: a catalogue of 12000 entries gives kept 10000. The warning records 12000, and
        // entries 10000 to 11999 are never read.
        size_t count = static_cast<size_t>(request.appinfo_size());
        size_t kept = QuorvaListKept(count);
        if (kept < count) {
            Log(kWarning, kTag, "Update all application info, received bad size [", count, "]");
        }
        // The icons, start links and desktop entries of the whole catalogue: a daemon gone silent
        // costs it one bound.
        IVeskDaemonService::SilencePass pass("the catalogue");
        std::vector<ApplicationInfo> infos;
        // kept is at most QUORVA_LIST_LIMIT, so the int cast cannot overflow. Entries whose icon
        // fails to store are skipped silently, so infos can be shorter than kept.
        for (int i = 0; i < static_cast<int>(kept); ++i) {
            ApplicationInfo info = ApplicationInfoFromMessage(request.appinfo(i));
            if (StoreIcon(s, request.appinfo(i), info)) {
                infos.push_back(std::move(info));
            }
        }
        // The service receives the list even when it is empty, for example when every icon save
        // failed.
        s.UpdateApplicationInfosAll(infos);
    }

    static void UpdateAllApplicationsStatus(QuorvaService& s, Service::Call& call,
                                            Service::Result& result) {
        pb::PackageList request;
        if (!Parse(call, result, request, "packageList")) {
            return;
        }
        // Same clamp as the catalogue: beyond the limit the surplus packages are not read.
        size_t count = static_cast<size_t>(request.packinfo_size());
        size_t kept = QuorvaListKept(count);
        if (kept < count) {
            Log(kWarning, kTag, "Update all application status, received bad size [", count, "]");
        }
        std::vector<std::string> packages;
        // Only each entry's package name is collected; the rest of the PackageInfo is ignored.
        for (int i = 0; i < static_cast<int>(kept); ++i) {
            packages.push_back(request.packinfo(i).packagename());
        }
        s.UpdateAllApplicationsStatus(packages);
    }

    static void UpdateApplicationStatus(QuorvaService& s, Service::Call& call,
                                        Service::Result& result) {
        pb::AppInfo request;
        if (Parse(call, result, request, "appInfo")) {
            // Only appstatus and packagename of the AppInfo message are used.
            s.UpdateApplicationStatus(request.appstatus(), request.packagename());
        }
    }

    static void NotifyBootComplete(QuorvaService& s, Service::Call& call, Service::Result&) {
        pb::AndroidConfig request;
        // Parses directly rather than through Parse. The result's status is therefore left
        // untouched on both success and failure, and a bad message only leaves a log record.
        if (!request.ParseFromString(call.params())) {
            Log(kError, kTag, "Transacted parameters parse error:", "androidConfig");
            return;
        }
        s.NotifyBootComplete(request.softrender());
    }

    // There is no request to parse, and the reply carries only the clipboard data.
    static void GetClipBoard(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::ClipInfo reply;
        reply.set_data(s.GetClipBoard());
        PackResponse(reply, result);
    }

    static void SetClipBoard(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ClipInfo request;
        if (Parse(call, result, request, "clipInfo")) {
            s.SetClipBoard(request.data());
        }
    }

    static void ActiveWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            s.ActiveWindow(request.packagename());
        }
    }

    static void ReadFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ReadFile request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        std::vector<uint8_t> content;
        std::string checksum;
        // n is the service's status. When non-negative, it is also the count of bytes to send.
        int n = s.ReadFile(request.path(), request.offset(), request.size(), content, checksum);
        pb::ReadFile reply;
        reply.set_status(n);
        if (n >= 0) {
            // Sends min(n, content.size()) bytes, so a count larger than the buffer never reads
            // past it. For example, n 4096 with an 8192-byte buffer sends the first 4096. A
            // negative n sends only the status, with no content or checksum.
            reply.set_content(content.data(),
                              std::min<size_t>(static_cast<size_t>(n), content.size()));
            reply.set_checksum(checksum);
        }
        PackResponse(reply, result);
    }

    static void StartShareFileToHost(QuorvaService& s, Service::Call& call,
                                     Service::Result& result) {
        pb::StartShareFileToHost request;
        if (Parse(call, result, request, "paramters")) {
            s.StartShareFileToHost(request.pkgname(), request.filename(), request.fileid(),
                                   request.filesize(), request.checksum());
        }
    }

    // Four zero bytes, the size of QUORVA_BLOCK_HEAD, form the failure block. The WriteStream
    // result is ignored.
    static void WriteZeroBlock(QuorvaService& s) {
        const char zeros[QUORVA_BLOCK_HEAD_SIZE] = {};
        s.WriteStream(zeros, sizeof(zeros));
    }

    // The block goes out on the caller's stream through the share manager's one block server
    // (size limit, read of the offered file, head and bytes or the failure head, progress).
    static void RecvFileFromHost(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ReadFileFromHost request;
        if (!Parse(call, result, request, "paramters")) {
            return;
        }
        // When the service is not in SERVICE_ANDROID_READY, the stream still carries a block, but
        // in its failure form. errno is logged as it stands at this point.
        if (s.m_state.load() != QuorvaService::SERVICE_ANDROID_READY) {
            Log(kError, kTag, "service not running");
            Log(kError, kTag, "read file:", request.fileid(), " errno:", errno);
            WriteZeroBlock(s);
            return;
        }
        // The lambda sends each piece ServeHostFile produces to s.WriteStream and hands back its
        // result. This one-way handler packs nothing into result.
        WindowFeedback window(*s.m_windowManager);
        s.m_shareFileManager->ServeHostFile(
            request.pkgname(), request.fileid(), request.offset(), request.readsize(),
            [&s](const char* data, unsigned int length) { return s.WriteStream(data, length); },
            window);
    }

    static void SetShareFileResult(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ShareFileResult request;
        if (Parse(call, result, request, "paramters")) {
            s.SetShareFileResult(request.pkgname(), request.fileid(), request.result(),
                                 request.description());
        }
    }

    static void NotifyPackageKilled(QuorvaService& s, Service::Call& call,
                                    Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            s.NotifyPackageKilled(request.packagename());
        }
    }

    static void OpenAndroidFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::FuseFileInfo request;
        if (Parse(call, result, request, "paramters")) {
            // Only the first path of the list is opened. An empty list passes an empty string to
            // the service.
            s.OpenAndroidFile(request.filepath_size() > 0 ? request.filepath(0) : std::string());
        }
    }

    static void BackWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        // The && order means admission is checked only after a successful parse. A refused caller
        // changes nothing and gets no reply.
        if (Parse(call, result, request, "pkgInfo") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.BackWindow(request.winid());
        }
    }

    static void RegisterWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowRegisterInfo request;
        if (!Parse(call, result, request, "regInfo")) {
            return;
        }
        pb::Result reply;
        // The socket path also goes to the admission check. Because the caller waits for a reply,
        // a refusal answers status -1 instead of staying silent.
        if (!s.AdmitWindowCaller(call.methodid(), request.winid(), &request.socketpath())) {
            reply.set_status(-1);
            PackResponse(reply, result);
            return;
        }
        reply.set_status(s.RegisterWindow(request.winid(), request.socketpath()));
        PackResponse(reply, result);
    }

    static void GetWindowInfo(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowRegisterInfo request;
        if (!Parse(call, result, request, "windowRegInfo")) {
            return;
        }
        WindowProperty property;
        // On refusal, property stays default-constructed and is still packed, so the reply always
        // carries the window fields. Readers must check status before using them.
        int status = s.AdmitWindowCaller(call.methodid(), request.winid())
                         ? s.GetWindowInfo(request.winid(), property)
                         : -1;
        pb::WinInfo reply;
        FillWinInfo(property, &reply);
        reply.set_status(status);
        PackResponse(reply, result);
    }

    static void NotifyWindowClosed(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.NotifyWindowClosed(request.winid());
        }
    }

    static void ChangeWindowState(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowState request;
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.ChangeWindowState(request.winid(), request.winstate());
        }
    }

    static void CheckSupportShareFile(QuorvaService& s, Service::Call& call,
                                      Service::Result& result) {
        pb::IsSupportShareFile request;
        if (!Parse(call, result, request, "paramters")) {
            return;
        }
        pb::IsSupportShareFile reply;
        // ret carries -1 on refusal, otherwise the service's answer for the mime type and file
        // count.
        reply.set_ret(
            s.AdmitWindowCaller(call.methodid(), request.winid())
                ? s.CheckSupportShareFile(request.winid(), request.mimetype(), request.filenum())
                : -1);
        PackResponse(reply, result);
    }

    static void ShareFilesToGuest(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ShareFileToGuest request;
        if (!Parse(call, result, request, "paramters") ||
            !s.AdmitWindowCaller(call.methodid(), request.winid())) {
            return;
        }
        // The limit applies to the whole request. Ten files are logged and dropped with none
        // shared, while nine all go through. A request with no files passes an empty list to the
        // service.
        if (static_cast<size_t>(request.fileinfos_size()) > QUORVA_SHARE_FILES_MAX) {
            Log(kError, kTag, "file num:", request.fileinfos_size(), " is error");
            return;
        }
        std::vector<ShareFileItem> items;
        for (const pb::ShareFileInfo& file : request.fileinfos()) {
            items.push_back(ShareFileItemFromMessage(file));
        }
        s.ShareFilesToGuest(request.winid(), items);
    }

    static void ShareContextToGuest(QuorvaService& s, Service::Call& call,
                                    Service::Result& result) {
        pb::ShareContextToGuest request;
        // Admission is checked only after a successful parse; a refused caller causes no share.
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.ShareContextToGuest(request.winid(), request.context());
        }
    }

    static void CancelShareFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::CancelShareFile request;
        // As in the other window handlers, a refused or unparsable request cancels nothing.
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.CancelShareFile(request.winid(), request.filepath());
        }
    }

    static void StopService(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::StopCommond request;
        if (Parse(call, result, request, "stopCmd")) {
            // Only the removecontainer flag of the request reaches the service.
            s.StopService(request.removecontainer());
        }
    }

    static void GetServiceUid(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::Uid reply;
        // The service's uid is cast to the message's unsigned 32-bit field.
        reply.set_uid(static_cast<uint32_t>(s.GetServiceUid()));
        PackResponse(reply, result);
    }

    static void GetServiceReady(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::Result reply;
        // Readiness travels in the Result's ret field, not its status.
        reply.set_ret(s.GetServiceReady());
        PackResponse(reply, result);
    }
};

// Who may call each method: the launcher (the desktop user's own programs) its commands and
// the readiness and user questions; the Android side's system processes what Android reports and
// asks, and the stop; the window process the service started its window's calls, each handler
// then checking that the window named is the caller's own. No Android application calls any.
// CloseApplication has no desktop-side caller: it stays with the desktop user, never an app.
const std::vector<QuorvaDispatch::Row>& QuorvaDispatch::Rows() {
    // Built once on first use, as a function-local static. Callers() indexes QUORVA_METHODS by
    // row.id, so every id here must be below QUORVA_METHOD_COUNT.
    static const std::vector<Row> rows = {
        {QUORVA_LAUNCH_APPLICATION, &Handlers::LaunchApplication, CALLERS_DESKTOP},
        {QUORVA_CLOSE_APPLICATION, &Handlers::CloseApplication, CALLERS_DESKTOP},
        {QUORVA_INSTALL_APPLICATION, &Handlers::InstallApplication, CALLERS_DESKTOP},
        {QUORVA_UNINSTALL_APPLICATION, &Handlers::UninstallApplication, CALLERS_DESKTOP},
        {QUORVA_GET_APP_LIST_INFO, &Handlers::GetAppListInfo, CALLERS_DESKTOP},
        {QUORVA_UPDATE_APPLICATION_INFO, &Handlers::UpdateApplicationInfo, CALLER_ANDROID_SYSTEM},
        {QUORVA_UPDATE_APPLICATION_INFOS_ALL, &Handlers::UpdateApplicationInfosAll,
         CALLER_ANDROID_SYSTEM},
        {QUORVA_UPDATE_ALL_APPLICATIONS_STATUS, &Handlers::UpdateAllApplicationsStatus,
         CALLER_ANDROID_SYSTEM},
        {QUORVA_UPDATE_APPLICATION_STATUS, &Handlers::UpdateApplicationStatus,
         CALLER_ANDROID_SYSTEM},
        {QUORVA_NOTIFY_BOOT_COMPLETE, &Handlers::NotifyBootComplete, CALLER_ANDROID_SYSTEM},
        {QUORVA_GET_CLIPBOARD, &Handlers::GetClipBoard, CALLER_ANDROID_SYSTEM},
        {QUORVA_SET_CLIPBOARD, &Handlers::SetClipBoard, CALLER_ANDROID_SYSTEM},
        {QUORVA_ACTIVE_WINDOW, &Handlers::ActiveWindow, CALLER_ANDROID_SYSTEM},
        {QUORVA_READ_FILE, &Handlers::ReadFile, CALLER_ANDROID_SYSTEM},
        {QUORVA_START_SHARE_FILE_TO_HOST, &Handlers::StartShareFileToHost, CALLER_ANDROID_SYSTEM},
        {QUORVA_RECV_FILE_FROM_HOST, &Handlers::RecvFileFromHost, CALLER_ANDROID_SYSTEM},
        {QUORVA_SET_SHARE_FILE_RESULT, &Handlers::SetShareFileResult, CALLER_ANDROID_SYSTEM},
        {QUORVA_NOTIFY_PACKAGE_KILLED, &Handlers::NotifyPackageKilled, CALLER_ANDROID_SYSTEM},
        {QUORVA_OPEN_ANDROID_FILE, &Handlers::OpenAndroidFile, CALLER_ANDROID_SYSTEM},
        {QUORVA_BACK_WINDOW, &Handlers::BackWindow, CALLER_WINDOW},
        {QUORVA_REGISTER_WINDOW, &Handlers::RegisterWindow, CALLER_WINDOW},
        {QUORVA_GET_WINDOW_INFO, &Handlers::GetWindowInfo, CALLER_WINDOW},
        {QUORVA_NOTIFY_WINDOW_CLOSED, &Handlers::NotifyWindowClosed, CALLER_WINDOW},
        {QUORVA_CHANGE_WINDOW_STATE, &Handlers::ChangeWindowState, CALLER_WINDOW},
        {QUORVA_CHECK_SUPPORT_SHARE_FILE, &Handlers::CheckSupportShareFile, CALLER_WINDOW},
        {QUORVA_SHARE_FILES_TO_GUEST, &Handlers::ShareFilesToGuest, CALLER_WINDOW},
        {QUORVA_SHARE_CONTEXT_TO_GUEST, &Handlers::ShareContextToGuest, CALLER_WINDOW},
        {QUORVA_CANCEL_SHARE_FILE, &Handlers::CancelShareFile, CALLER_WINDOW},
        {QUORVA_STOP_SERVICE, &Handlers::StopService, CALLER_ANDROID_SYSTEM},
        {QUORVA_GET_SERVICE_UID, &Handlers::GetServiceUid, CALLERS_DESKTOP},
        {QUORVA_GET_SERVICE_READY, &Handlers::GetServiceReady, CALLERS_DESKTOP},
    };
    return rows;
}

const std::map<uint32_t, QuorvaDispatch::Handler>& QuorvaDispatch::Table() {
    // Built once from Rows(). emplace keeps the first handler if an id were listed twice.
    static const std::map<uint32_t, Handler> handlers = [] {
        std::map<uint32_t, Handler> table;
        for (const Row& row : Rows()) {
            table.emplace(row.id, row.handler);
        }
        return table;
    }();
    return handlers;
}

CallerTable QuorvaDispatch::Callers() {
    std::vector<CallerRule> rules;
    for (const Row& row : Rows()) {
        // The name comes from QUORVA_METHODS[row.id]; this works because that array holds one row
        // per identifier in identifier order, so its index equals the id. The table is rebuilt on
        // every call.
        rules.push_back({row.id, QUORVA_METHODS[row.id].name, row.callers});
    }
    return CallerTable(std::move(rules));
}

}  // namespace Vesk
