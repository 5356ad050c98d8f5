// A service object for the main window that journals what the window tells it and answers
// the window information and about versions the test set. Journal lines:
//   SetWindowSize <w> <h> | SetRotation <r> | SendTouch <type> <x> <y> | ChangeWindowState <s> |
//   SendBackEvent | Stop | CloseWindow
//   CheckSupportShareFile <mime type> <count> | ShareFilesToGuest[ <path>|<mime type>|<size>]...
//   ShareContextToGuest <text> | CancelShareFile <path>
//
// Threads: the window calls it on the GUI thread; the journal may be read from any thread.
// Ownership: the window owns it once Init has it; the test keeps a plain pointer while the
// window lives.
#ifndef VESK_TESTS_SUPPORT_FAKEWINDOWSERVICE_H
#define VESK_TESTS_SUPPORT_FAKEWINDOWSERVICE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "appwindow/WindowService.h"

namespace Vesk {
namespace test {

class FakeWindowService : public WindowService {
public:
    Info info;
    int aboutResult = 0;  // what GetAboutInfo returns (the versions "11" and "")

    Info GetWindowInfo() override { return info; }
    void SetLandscapeWidth(int32_t value) override { info.landscapeWidth = value; }
    void SetLandscapeHeight(int32_t value) override { info.landscapeHeight = value; }
    void SetPortraitWidth(int32_t value) override { info.portraitWidth = value; }
    void SetPortraitHeight(int32_t value) override { info.portraitHeight = value; }
    int GetAboutInfo(std::string* android, std::string* environment) override {
        *android = "11";
        environment->clear();
        return aboutResult;
    }
    void SetWindowSize(int width, int height) override {
        Add("SetWindowSize " + std::to_string(width) + " " + std::to_string(height));
    }
    void SetRotation(int rotation) override { Add("SetRotation " + std::to_string(rotation)); }
    void SendTouch(int type, int32_t x, int32_t y) override {
        Add("SendTouch " + std::to_string(type) + " " + std::to_string(x) + " " +
            std::to_string(y));
    }
    void ChangeWindowState(int state) override {
        Add("ChangeWindowState " + std::to_string(state));
    }
    void SendBackEvent() override { Add("SendBackEvent"); }
    void Stop() override { Add("Stop"); }
    void CloseWindow() override { Add("CloseWindow"); }

    // File sharing: what the checks and hand-overs answer.
    int shareCheckResult = 0;
    int shareResult = 0;
    int CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount) override {
        Add("CheckSupportShareFile " + mimeType + " " + std::to_string(fileCount));
        return shareCheckResult;
    }
    int ShareFilesToGuest(const std::vector<ShareFileItem>& files) override {
        std::string line = "ShareFilesToGuest";
        for (const ShareFileItem& file : files) {
            line += " " + file.filePath + "|" + file.mimeType + "|" + std::to_string(file.fileSize);
        }
        Add(line);
        return shareResult;
    }
    int ShareContextToGuest(const std::string& context) override {
        Add("ShareContextToGuest " + context);
        return shareResult;
    }
    void CancelShareFile(const std::string& filePath) override {
        Add("CancelShareFile " + filePath);
    }

    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_journal;
    }
    int Count(const std::string& line) {
        std::vector<std::string> journal = Journal();
        return static_cast<int>(std::count(journal.begin(), journal.end(), line));
    }
    bool Has(const std::string& line) { return Count(line) > 0; }

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_journal.push_back(line);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_journal;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_FAKEWINDOWSERVICE_H
