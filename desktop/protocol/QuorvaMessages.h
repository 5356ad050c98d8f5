// The converters between the desktop service's records and its messages, shared by both ends
// of the protocol (the client proxy, the service's call table and the test server), and the one
// list limit they apply. Messages are those of quorvainterface/h/VeskQuorvaService.proto.
//
// Threads: plain functions without state; any thread.
// Ownership: the records and messages belong to the caller; Fill* write into the message given.
#ifndef VESK_DESKTOP_PROTOCOL_QUORVAMESSAGES_H
#define VESK_DESKTOP_PROTOCOL_QUORVAMESSAGES_H

#include <cstddef>

#include "VeskCommon/h/ApplicationInfo.h"
#include "VeskCommon/h/ShareFileItem.h"
#include "VeskCommon/h/WindowProperty.h"

namespace Vesk {

namespace protobuf {
namespace Quorva {
class AppInfo;
class ShareFileInfo;
class WinInfo;
}  // namespace Quorva
}  // namespace protobuf

// Where an application record's fourth string goes: the icon's bytes (the Android side's
// catalogue reports) or the icon's path (a launch, the launcher's catalogue).
enum class IconForm { BYTES, PATH };

void FillAppInfo(const ApplicationInfo& info, IconForm form, protobuf::Quorva::AppInfo* msg);
// The application record carried by a catalogue or launch message (the fourth string as the
// icon path).
ApplicationInfo ApplicationInfoFromMessage(const protobuf::Quorva::AppInfo& msg);

// The window information of a GetWindowInfo reply, without its status: the record's strings
// and sizes (isSysApp does not travel).
void FillWinInfo(const WindowProperty& property, protobuf::Quorva::WinInfo* msg);
// Writes the reply's strings and sizes into property; isSysApp stays as it was.
void WindowPropertyFromMessage(const protobuf::Quorva::WinInfo& msg, WindowProperty& property);

void FillShareFileInfo(const ShareFileItem& item, protobuf::Quorva::ShareFileInfo* msg);
ShareFileItem ShareFileItemFromMessage(const protobuf::Quorva::ShareFileInfo& msg);

// How many entries of a catalogue or status list either end keeps: all, or the first
// QUORVA_LIST_LIMIT. Each end logs its own record when entries are cut.
size_t QuorvaListKept(size_t count);

}  // namespace Vesk

#endif  // VESK_DESKTOP_PROTOCOL_QUORVAMESSAGES_H
