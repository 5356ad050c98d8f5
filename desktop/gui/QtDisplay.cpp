// The check that Qt's platform will find its display, before a QApplication is built.
#include "desktop/gui/QtDisplay.h"

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace Vesk {

namespace {

// Qt's platform when QT_QPA_PLATFORM does not name one.
constexpr char kDefaultPlatform[] = "xcb";

// The platform's name as Qt reads it from the environment, in lower case.
std::string PlatformName() {
    const char* value = getenv("QT_QPA_PLATFORM");
    std::string name = value != nullptr ? value : "";
    name = name.substr(0, name.find_first_of(":;"));
    for (char& c : name) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return name.empty() ? kDefaultPlatform : name;
}

// One connection to the X display, made on a thread of its own so that the caller waits for it
// at most kAnswerMs.
struct XProbe {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    int error = 0;  // xcb_connection_has_error's code (a screen the server lacks is one)
};

void RunProbe(const std::shared_ptr<XProbe>& probe, const std::string& display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->answered = true;
        probe->error = error;
    }
    probe->done.notify_all();
}

}  // namespace

QtDisplay::Kind QtDisplay::Check(std::string* why) {
    std::string platform = PlatformName();
    if (platform == "offscreen" || platform == "minimal") {
        *why = "the platform " + platform + " shows no window";
        return NO_WINDOWS;
    }
    if (platform != kDefaultPlatform) {
        return WINDOWS;
    }
    const char* value = getenv("DISPLAY");
    if (value == nullptr || value[0] == '\0') {
        *why = value == nullptr ? "DISPLAY is not set" : "DISPLAY is empty";
        return ABSENT;
    }
    std::string display = value;
    auto probe = std::make_shared<XProbe>();
    std::thread(&RunProbe, probe, display).detach();
    std::unique_lock<std::mutex> lock(probe->mutex);
    if (!probe->done.wait_for(lock, std::chrono::milliseconds(kAnswerMs),
                              [&] { return probe->answered; })) {
        *why = "the display " + display + " did not answer within " + std::to_string(kAnswerMs) +
               " ms";
        return ABSENT;
    }
    if (probe->error != 0) {
        *why = "the display " + display + " does not open (xcb error " +
               std::to_string(probe->error) + ")";
        return ABSENT;
    }
    return WINDOWS;
}

}  // namespace Vesk
