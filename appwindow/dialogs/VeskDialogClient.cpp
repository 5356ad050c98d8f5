// The driver of a generic dialog: each of its signals bound to the dialog's same-named command.
#include "appwindow/dialogs/VeskDialogClient.h"

#include "appwindow/dialogs/VeskDialogService.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "Dialog";

}  // namespace

VeskDialogClient::VeskDialogClient() : QObject(nullptr) {}

VeskDialogClient::~VeskDialogClient() = default;

void VeskDialogClient::Connect(VeskDialogService* service) {
    // Wiring a second time would duplicate every connection, so each signal would run its command
    // twice.
    if (m_connected) {
        Log(kDebug, kTag, "dialog client is connected");
        return;
    }
    // Init builds the dialog. On failure m_connected stays false, so a later Connect calls Init
    // again.
    if (service == nullptr || !service->Init()) {
        Log(kError, kTag, "dialog service initialize fail!");
        return;
    }
    m_connected = true;
    // These calls tell Qt's meta-type system the signals' argument types by name.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    using Client = VeskDialogClient;
    using Dialog = VeskDialogService;
    // The lambda captures this and service by reference and is used only inside Connect. Each
    // connection is labelled "dialog <command>" for CheckedConnect.
    auto wire = [&](const char* command, auto signal, auto slot) {
        std::string what = std::string("dialog ") + command;
        CheckedConnect(kTag, what.c_str(), this, signal, service, slot);
    };
    // The two SetBackground commands by their arguments.
    using ImageSignal = int (Client::*)(std::string);
    using ColourSignal = int (Client::*)(uint32_t, uint32_t, uint32_t);
    using ImageSlot = int (Dialog::*)(std::string);
    using ColourSlot = int (Dialog::*)(uint32_t, uint32_t, uint32_t);
    // &Client::SetBackground alone names two overloads. The casts pick the image-path pair here
    // and the colour pair below.
    wire("SetBackground(std::string)", static_cast<ImageSignal>(&Client::SetBackground),
         static_cast<ImageSlot>(&Dialog::SetBackground));
    wire("SetBackground(uint32_t, uint32_t, uint32_t)",
         static_cast<ColourSignal>(&Client::SetBackground),
         static_cast<ColourSlot>(&Dialog::SetBackground));
    // Every other signal has one overload, so its member pointer is passed as it stands.
    wire("AddButton", &Client::AddButton, &Dialog::AddButton);
    wire("AddContent", &Client::AddContent, &Dialog::AddContent);
    wire("SetTitle", &Client::SetTitle, &Dialog::SetTitle);
    wire("UpdateContent", &Client::UpdateContent, &Dialog::UpdateContent);
    wire("SetPosition", &Client::SetPosition, &Dialog::SetPosition);
    wire("SetFontSize", &Client::SetFontSize, &Dialog::SetFontSize);
    wire("Hide", &Client::Hide, &Dialog::Hide);
    wire("Show", &Client::Show, &Dialog::Show);
    wire("SetSize", &Client::SetSize, &Dialog::SetSize);
    wire("SetButtonSize", &Client::SetButtonSize, &Dialog::SetButtonSize);
    wire("AddProgressBar", &Client::AddProgressBar, &Dialog::AddProgressBar);
    wire("SetProgressValue", &Client::SetProgressValue, &Dialog::SetProgressValue);
    wire("Close", &Client::Close, &Dialog::Close);
    wire("ClearAll", &Client::ClearAll, &Dialog::ClearAll);
    wire("SetIcon", &Client::SetIcon, &Dialog::SetIcon);
}

}  // namespace Vesk
