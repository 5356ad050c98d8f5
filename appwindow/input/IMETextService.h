// The input-method text service of a window (link "imeText<display index>"): the Android
// input method fetches from it, one item per call, the text and edit keys the user produced in
// the window, while its input view is shown.
//
// Callers: only the Android input method, one of the Android side's system processes:
// FetchHostContent admits that class alone, and of it only the process that holds the window's
// input-method services (InputMethodHolder, shared with the command service); any other class,
// the Android side's applications included, is closed at accept.
//
// Items wait in order. Text committed while a text item is the last one waiting is appended to
// it, so nothing the user typed is lost while the Android side has not fetched yet; keys queue
// behind as items of their own. Each fetch returns exactly one item: the oldest waiting.
//
// Threads: commits and CloseInput come from the UI thread; FetchHostContent runs on a pool
// worker of this server, whatever its caller asks, and holds it until an item waits, the input
// view ends or its connection ends, so that the loop goes on accepting and answering other
// connections meanwhile; the state changes come from the command service's link threads; an
// item whose reply was lost comes back on the link thread that ran its fetch. One mutex guards
// state and items.
// Ownership: items are copied in and out.
// Peer gone: a fetch whose connection has ended takes nothing: it leaves as soon as the end is
// seen, and what waits, or comes later, stays for the next fetch (the input method's new
// connection). An item whose reply could not be sent goes back to the head of the items, for
// the next fetch, unless its view has ended meanwhile; the next fetch waits for that reply's
// fate (the send does not wait), so items go out in order. An item already sent is the peer's.
// Waits: a fetch waits without a time limit while the view is shown; FinishInputView, the
// service's destruction, the end of a connection and every commit wake it. Destruction waits
// for every fetch to leave and for the fate of every reply with an item (a send that does not
// wait).
// Limits: at most kMaxPendingItems items and kMaxPendingTextBytes bytes of text wait; a commit
// beyond either fails (an item given back may pass them by the one fetch's item).
#ifndef VESK_APPWINDOW_INPUT_IMETEXTSERVICE_H
#define VESK_APPWINDOW_INPUT_IMETEXTSERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "appwindow/input/IMEService.h"
#include "appwindow/input/InputMethodHolder.h"
#include "imeserver/h/HostContent.pb.h"

namespace Vesk {
namespace Ime {

// contentType of an item.
enum HostContentType : int32_t {
    HOST_CONTENT_TEXT = 0,
    HOST_CONTENT_NONE = 1,
    HOST_CONTENT_KEY = 2,
};

// Input state of the text service.
enum ImeState : int32_t {
    IME_CREATED = 0,
    IME_SERVING = 1,
    IME_READY = 2,
    IME_VIEW_SHOWN = 3,
};

class IMETextService : public Service {
public:
    static constexpr size_t kMaxPendingItems = 1024;
    static constexpr size_t kMaxPendingTextBytes = 1 << 20;

    IMETextService();
    ~IMETextService() override;

    // Serves "imeText<displayIndex>"; 0 or -1.
    int Start(int32_t displayIndex);
    void ReadyInput();
    // Shows the view; drops every waiting item.
    void StartInputView();
    // Hides the view and wakes every waiting fetch.
    void FinishInputView();
    // The oldest waiting item; contentType 1 (and every waiting item dropped) when the view is
    // not shown or stops being shown during the wait; contentType 1 and nothing taken when,
    // inside a call, the caller's connection has ended.
    void FetchHostContent(protobuf::ime::HostContent* item);
    // 0, or -1 when no view is shown or the waiting items are at their limit.
    int CommitText(int32_t type, const std::string& text);
    int CommitValue(int32_t type, int32_t value);

    // For tests: run by a fetch that has taken an item, before its reply is sent. Set while no
    // fetch runs.
    void SetTakenHook(std::function<void()> hook) { m_takenHook = std::move(hook); }

    int32_t State() const { return m_state; }
    // Which application holds this window's input-method services.
    InputMethodHolder& Holder() { return m_holder; }

protected:
    void Dispatch(Call& call, Result& result) override;
    bool RunsInPool(const Call& call) const override;
    void OnClientDisconnected(const std::string& clientName) override;

private:
    int Commit(protobuf::ime::HostContent item);
    // An item whose reply was not sent, back at the head unless the view it was taken in ended.
    void GiveBack(protobuf::ime::HostContent item, uint64_t view);

    std::atomic<int32_t> m_state{IME_CREATED};
    std::atomic<int32_t> m_pending{0};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<protobuf::ime::HostContent> m_items;
    size_t m_textBytes = 0;
    int m_fetching = 0;   // fetches waiting for an item
    int m_answering = 0;  // items taken whose reply may still be lost
    uint64_t m_view = 0;  // counts the views shown
    std::function<void()> m_takenHook;
    InputMethodHolder m_holder;
    std::string m_linkName;  // set by Start, before serving
};

}  // namespace Ime
}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_IMETEXTSERVICE_H
