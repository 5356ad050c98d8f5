// What the files of the desktop service (QuorvaService*.cpp, QuorvaDispatch.cpp) share and
// nobody else uses: the service's log tag, a toast text, the window link names, and the adapter
// that turns transfer progress into window feedback.
#ifndef VESK_DESKTOP_SERVICE_QUORVASERVICE_P_H
#define VESK_DESKTOP_SERVICE_QUORVASERVICE_P_H

#include <string>

#include "desktop/files/ShareFileManager.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/windows/WindowManager.h"

namespace Vesk {
namespace quorva_service {

constexpr const char* kTag = QUORVA_SERVICE_TAG;

// The toast text of an operation that needs Android before it is ready.
inline constexpr char kAndroidLoading[] = "安卓运行环境加载中";

// A window's link name: this prefix and one digit.
inline constexpr char kWindowLinkPrefix[] = "window";

inline bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Progress and results of transfers go to the package's window.
class WindowFeedback final : public ShareFileFeedback {
public:
    explicit WindowFeedback(WindowManager& windows) : m_windows(windows) {}
    void SetShareFileProgress(const std::string& packageName, int percent) override {
        m_windows.SetShareFileProgress(packageName, percent);
    }
    void SetShareFileResult(const std::string& packageName, int result,
                            const std::string& description) override {
        m_windows.SetShareFileResult(packageName, result, description);
    }

private:
    WindowManager& m_windows;
};

}  // namespace quorva_service
}  // namespace Vesk

#endif  // VESK_DESKTOP_SERVICE_QUORVASERVICE_P_H
