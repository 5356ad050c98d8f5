// The X clipboard's text read on a connection of its own, every wait bounded.
#include "desktop/gui/XClipboard.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Replies and events from libxcb are allocated with malloc and released with free; owning them
// through this deleter releases each one on every return path of the reader.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// A wait on the connection's descriptor for at most one slice, or until the deadline.
bool WaitSlice(xcb_connection_t* connection, Clock::time_point deadline,
               const std::function<bool()>& ended) {
    // The checks come before any sleep. A broken connection, an ended() that says stop, or a
    // deadline already passed returns false at once, and callers turn that into a null reply or
    // kNoAnswer. ended() is looked at once per slice, so it is noticed within about kPollMs.
    if (xcb_connection_has_error(connection) != 0 || ended() || Clock::now() >= deadline) {
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd watch {
        xcb_get_file_descriptor(connection), POLLIN, 0
    };
    // The slice is the time left, clamped to [1, kPollMs]. With 120 ms left, poll waits 50 ms.
    // With 0.4 ms left, the cast truncates to 0, which is raised to 1 so poll never returns at
    // once in a spin. The poll result is ignored: true only means "look at the connection again".
    poll(&watch, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, XClipboard::kPollMs)));
    return true;
}

// The reply of the request sequence, or null (an error, the deadline, ended()).
void* Reply(xcb_connection_t* connection, unsigned int sequence, Clock::time_point deadline,
            const std::function<bool()>& ended) {
    // Queued requests are written out first so that the server can answer while the loop below
    // only polls.
    xcb_flush(connection);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // A nonzero result means the sequence is settled. An error reply comes back as a null
        // reply with its error record freed, so callers see a server error the same way as a
        // timeout.
        if (xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
            std::free(error);
            return reply;
        }
        if (!WaitSlice(connection, deadline, ended)) {
            return nullptr;
        }
    }
}

// only_if_exists is 0, so the server creates a missing atom; XCB_ATOM_NONE here only means no
// reply came in time.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name, Clock::time_point deadline,
                const std::function<bool()>& ended) {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    XcbReply<xcb_intern_atom_reply_t> reply(
        static_cast<xcb_intern_atom_reply_t*>(Reply(connection, cookie.sequence, deadline, ended)));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

// The order is fixed: find the screen, intern the atoms, ask who owns CLIPBOARD, create a
// requestor window, ask for the conversion, wait for its notify, then read the property. Every
// round trip draws on the same deadline.
XClipboard::Read ReadOn(xcb_connection_t* connection, int screenNumber, Clock::time_point deadline,
                        const std::function<bool()>& ended, std::string* text) {
    using Read = XClipboard::Read;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Walks to the screen that xcb_connect named. For example, screen 1 on a one-screen display
    // leaves rem at 0 and gives kNoDisplay.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return Read::kNoDisplay;
    }
    xcb_atom_t clipboard = Atom(connection, "CLIPBOARD", deadline, ended);
    xcb_atom_t utf8 = Atom(connection, "UTF8_STRING", deadline, ended);
    xcb_atom_t incremental = Atom(connection, "INCR", deadline, ended);
    xcb_atom_t property = Atom(connection, "VESK_CLIPBOARD", deadline, ended);
    if (clipboard == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || incremental == XCB_ATOM_NONE ||
        property == XCB_ATOM_NONE) {
        return Read::kNoAnswer;
    }
    xcb_get_selection_owner_cookie_t ownerCookie = xcb_get_selection_owner(connection, clipboard);
    XcbReply<xcb_get_selection_owner_reply_t> owner(static_cast<xcb_get_selection_owner_reply_t*>(
        Reply(connection, ownerCookie.sequence, deadline, ended)));
    if (!owner) {
        return Read::kNoAnswer;
    }
    // With no owner there is nothing to convert, so no window is created.
    if (owner->owner == XCB_WINDOW_NONE) {
        return Read::kNoOwner;
    }
    // A 1x1 input-only child of the root, never mapped. It only names the requestor and holds the
    // property, and it goes away with the connection.
    xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(connection, window, clipboard, utf8, property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    for (;;) {
        XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (!WaitSlice(connection, deadline, ended)) {
                return Read::kNoAnswer;
            }
            continue;
        }
        // The high bit marks events delivered through SendEvent, which is how a selection owner
        // sends SelectionNotify; masking it keeps those. Other events on the connection are
        // dropped.
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
            continue;
        }
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        // Only the notify addressed to this call's window counts.
        if (notify->requestor != window) {
            continue;
        }
        if (notify->property == XCB_ATOM_NONE) {
            return Read::kAskQt;  // no UTF8_STRING: Qt knows the other text types
        }
        break;
    }
    // The whole value at once: the length is counted in 32-bit units.
    xcb_get_property_cookie_t cookie = xcb_get_property(
        connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4);
    // The get passes delete 1, so the server removes the property once it has been read. A reply
    // lost to the deadline gives kNoAnswer.
    XcbReply<xcb_get_property_reply_t> value(static_cast<xcb_get_property_reply_t*>(
        Reply(connection, cookie.sequence, deadline, ended)));
    if (!value) {
        return Read::kNoAnswer;
    }
    if (value->type == incremental) {
        return Read::kAskQt;  // sent in parts, as large texts are
    }
    const char* bytes = static_cast<const char*>(xcb_get_property_value(value.get()));
    int length = xcb_get_property_value_length(value.get());
    // The value length from libxcb is in bytes for 8-bit data; the text is assigned with exactly
    // that many bytes.
    text->assign(bytes, static_cast<size_t>(std::max(length, 0)));
    return Read::kText;
}

}  // namespace

// text is cleared first, so every result but kText leaves it empty.
XClipboard::Read XClipboard::ReadText(std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& ended, std::string* text) {
    text->clear();
    int screen = 0;
    // A null display name means DISPLAY; xcb_connect fills screen with the screen number it names.
    // A failed connect still yields a connection object, which is tested and disconnected below.
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    Read read = xcb_connection_has_error(connection) != 0
                    ? Read::kNoDisplay
                    : ReadOn(connection, screen, deadline, ended, text);
    // Disconnecting on every path ends the connection, which takes the requestor window and its
    // property with it.
    xcb_disconnect(connection);
    return read;
}

}  // namespace Vesk
