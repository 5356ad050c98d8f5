/*
 * Passes dialog commands to a VeskDialogService by connecting this object's signals to the
 * service's slots of the same signature. Connect must run once before any command has an effect.
 * It initializes the service, registers the parameter types with Qt's meta-type system, then wires
 * each entry of kCommands in turn.
 */
#include "appwindow/VeskDialogClient.h"

#include "appwindow/VeskDialogService.h"
#include "log/Log.h"

namespace {

constexpr const char* kTag = "Dialog";

// Each command's signature, connected signal "2..." to slot "1..." in this order.
constexpr const char* kCommands[] = {
    "SetBackground(std::string)",
    "SetBackground(uint32_t, uint32_t, uint32_t)",
    "AddButton(std::string, std::function<void()>, uint32_t)",
    "AddContent(std::string)",
    "SetTitle(std::string)",
    "UpdateContent(std::string)",
    "SetPosition(uint32_t, uint32_t)",
    "SetFontSize(uint32_t)",
    "Hide()",
    "Show()",
    "SetSize(uint32_t, uint32_t)",
    "SetButtonSize(uint32_t, uint32_t)",
    "AddProgressBar(uint32_t, uint32_t, uint32_t)",
    "SetProgressValue(uint32_t)",
    "Close()",
    "ClearAll()",
    "SetIcon(std::string)",
};

}  // namespace

VeskDialogClient::VeskDialogClient() : QObject(nullptr) {}

VeskDialogClient::~VeskDialogClient() = default;

void VeskDialogClient::Connect(VeskDialogService* service) {
    // A repeat call only logs, so the service is not initialized again and no connection is made
    // twice.
    if (m_connected) {
        Vesk::Log(Vesk::kDebug, kTag, "dialog client is connected");
        return;
    }
    // On a null service or a failed Init, m_connected stays false, so a later Connect can try
    // again.
    if (service == nullptr || !service->Init()) {
        Vesk::Log(Vesk::kError, kTag, "dialog service initialize fail!");
        return;
    }
    m_connected = true;
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    for (const char* command : kCommands) {
        // The prefixes are the ones Qt's SIGNAL and SLOT macros add: "Hide()" becomes "2Hide()"
        // for the signal and "1Hide()" for the slot.
        std::string signal = std::string("2") + command;
        std::string slot = std::string("1") + command;
        // A failed connection is only logged, and the loop goes on to wire the remaining commands.
        if (!QObject::connect(this, signal.c_str(), service, slot.c_str())) {
            Vesk::Log(Vesk::kError, kTag, "dialog connect fail: ", command);
        }
    }
}
