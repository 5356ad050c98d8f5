// The converters between the desktop service's records and its messages, and the list limit applied
// to what goes out.
#include "desktop/protocol/QuorvaMessages.h"

#include <algorithm>

#include "desktop/protocol/QuorvaProtocol.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"

namespace Vesk {

namespace pb = Vesk::protobuf::Quorva;

// The record's iconPath string fills exactly one of two message fields, chosen by form: icon for
// BYTES, iconpath for PATH. The other field is left as the message had it. A reader must therefore
// look in the field that matches the sender's form. appstatus and action are never written here.
void FillAppInfo(const ApplicationInfo& info, IconForm form, pb::AppInfo* msg) {
    msg->set_packagename(info.packageName);
    msg->set_componentname(info.componentName);
    msg->set_title(info.title);
    msg->set_version(info.version);
    if (form == IconForm::BYTES) {
        msg->set_icon(info.iconPath);
    } else {
        msg->set_iconpath(info.iconPath);
    }
    msg->set_issysapp(info.isSysApp);
}

// Only iconpath is read, never icon, so icon bytes sent in IconForm::BYTES do not reach the
// record. The dispatch's StoreIcon reads them from the message itself. isSysApp is copied as sent;
// LaunchApplication overrides it afterwards.
ApplicationInfo ApplicationInfoFromMessage(const pb::AppInfo& msg) {
    ApplicationInfo info;
    info.packageName = msg.packagename();
    info.componentName = msg.componentname();
    info.title = msg.title();
    info.iconPath = msg.iconpath();
    info.version = msg.version();
    info.isSysApp = msg.issysapp();
    return info;
}

void FillWinInfo(const WindowProperty& property, pb::WinInfo* msg) {
    msg->set_packagename(property.packageName);
    msg->set_componentname(property.componentName);
    msg->set_title(property.title);
    msg->set_iconpath(property.iconPath);
    msg->set_version(property.version);
    msg->set_portraitwidth(property.portraitWidth);
    msg->set_portraitheight(property.portraitHeight);
    msg->set_landscapewidth(property.landscapeWidth);
    msg->set_landscapeheight(property.landscapeHeight);
}

// The reply's status is not copied; callers read it from msg directly.
void WindowPropertyFromMessage(const pb::WinInfo& msg, WindowProperty& property) {
    property.packageName = msg.packagename();
    property.componentName = msg.componentname();
    property.title = msg.title();
    property.iconPath = msg.iconpath();
    property.version = msg.version();
    property.portraitWidth = msg.portraitwidth();
    property.portraitHeight = msg.portraitheight();
    property.landscapeWidth = msg.landscapewidth();
    property.landscapeHeight = msg.landscapeheight();
}

void FillShareFileInfo(const ShareFileItem& item, pb::ShareFileInfo* msg) {
    msg->set_filepath(item.filePath);
    msg->set_mimetype(item.mimeType);
    msg->set_filesize(item.fileSize);
}

ShareFileItem ShareFileItemFromMessage(const pb::ShareFileInfo& msg) {
    ShareFileItem item;
    item.filePath = msg.filepath();
    item.mimeType = msg.mimetype();
    item.fileSize = msg.filesize();
    return item;
}

// Clamps a wire count to the shared limit. For example, 12000 gives 10000, 5 gives 5 and 0 gives
// 0. Callers compare the result with count to decide whether to log that entries were cut.
size_t QuorvaListKept(size_t count) {
    return std::min(count, QUORVA_LIST_LIMIT);
}

}  // namespace Vesk
