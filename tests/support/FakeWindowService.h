// A service object for the main window that journals what the window tells it and answers
// the window information and about versions the test set. Journal lines:
//   SendKey <type> <key> | SyncCapsLock <on> <key> | SendInputImeKey <key> (keys as the
//   decimal value of Qt's key enumeration) | SendWheel <kind> <x> <y> <delta> |
//   SendInputImeText <text> | PauseDisplay <0|1> |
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appwindow/instance/UIProxy.h"
#include "appwindow/instance/WindowService.h"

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
    void SendKey(int type, int32_t qtKey) override {
        Add("SendKey " + std::to_string(type) + " " + std::to_string(qtKey));
    }
    void SyncCapsLock(int hostCapsOn, int32_t qtKey) override {
        Add("SyncCapsLock " + std::to_string(hostCapsOn) + " " + std::to_string(qtKey));
    }
    void SendWheel(int kind, int32_t x, int32_t y, int32_t delta) override {
        Add("SendWheel " + std::to_string(kind) + " " + std::to_string(x) + " " +
            std::to_string(y) + " " + std::to_string(delta));
    }
    void SendInputImeKey(int32_t qtKey) override {
        Add("SendInputImeKey " + std::to_string(qtKey));
    }
    void SendInputImeText(const std::string& text) override { Add("SendInputImeText " + text); }
    void PauseDisplay(bool pause) override {
        Add(std::string("PauseDisplay ") + (pause ? "1" : "0"));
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
    // The journal lines from index from on that begin with one of the prefixes, in order.
    std::vector<std::string> Lines(const std::vector<std::string>& prefixes, size_t from = 0) {
        std::vector<std::string> journal = Journal();
        std::vector<std::string> lines;
        for (size_t i = from; i < journal.size(); ++i) {
            for (const std::string& prefix : prefixes) {
                if (journal[i].compare(0, prefix.size(), prefix) == 0) {
                    lines.push_back(journal[i]);
                    break;
                }
            }
        }
        return lines;
    }
    size_t Size() { return Journal().size(); }

    // The main window's start-up function for a fake with this information; *made points to
    // it once the window has called the function.
    static std::function<std::unique_ptr<WindowService>(UIProxy&)> Factory(
        const Info& info, FakeWindowService** made) {
        return [info, made](UIProxy&) {
            auto service = std::make_unique<FakeWindowService>();
            service->info = info;
            *made = service.get();
            return std::unique_ptr<WindowService>(std::move(service));
        };
    }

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
