// A user interface for the window process's Qt-free logic: a Vesk::UIProxy that journals every
// call, the way the stand-in Android side journals its calls, and answers from what the test
// set. Journal lines:
//   UICloseWindow | UIActiveWindow | UISetUpdateForce | UIStartInputIme | UIStopInputIme
//   UIGetUserSavePath <file name>          (answers SetSavePath's text)
//   UIUpdateShareResult <result> <description>
//   UIUpdateProgress <progress>
//   UIAllocImage <rotation> <width> <height>   (lends one buffer of the fake's, id 0, sized
//                                               as the frame's payload; -1 after FailAlloc)
//   UIImageReady <id> | UIReleaseImage <id>
//
// Threads: any thread may call it; the journal is guarded by a mutex.
// Ownership: the test owns it; the lent buffer is the fake's own.
// Waits: WaitForJournal waits as long as it is told.
#ifndef VESK_TESTS_SUPPORT_FAKEUIPROXY_H
#define VESK_TESTS_SUPPORT_FAKEUIPROXY_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "appwindow/instance/FrameHeader.h"
#include "appwindow/instance/UIProxy.h"

namespace Vesk {
namespace test {

class FakeUIProxy : public UIProxy {
public:
    void UICloseWindow() override { Journal("UICloseWindow"); }
    void UIActiveWindow() override { Journal("UIActiveWindow"); }
    void UIGetUserSavePath(const std::string* fileName, std::string* result) override {
        Journal("UIGetUserSavePath " + *fileName);
        std::lock_guard<std::mutex> lock(m_mutex);
        *result = m_savePath;
    }
    void UIUpdateShareResult(int result, const std::string& description) override {
        Journal("UIUpdateShareResult " + std::to_string(result) + " " + description);
    }
    void UIUpdateProgress(unsigned int progress) override {
        Journal("UIUpdateProgress " + std::to_string(progress));
    }
    void UISetUpdateForce() override { Journal("UISetUpdateForce"); }
    void UIStartInputIme() override { Journal("UIStartInputIme"); }
    void UIStopInputIme() override { Journal("UIStopInputIme"); }
    int UIAllocImage(unsigned char rotation, unsigned int width, unsigned int height,
                     unsigned char** data) override {
        Journal("UIAllocImage " + std::to_string(rotation) + " " + std::to_string(width) + " " +
                std::to_string(height));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failAlloc) {
            return -1;
        }
        m_buffer.assign(FramePayloadSize(width, height), 0);
        *data = m_buffer.data();
        return 0;
    }
    void UIImageReady(int imageID) override { Journal("UIImageReady " + std::to_string(imageID)); }
    void UIReleaseImage(int imageID) override {
        Journal("UIReleaseImage " + std::to_string(imageID));
    }

    void SetSavePath(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_savePath = path;
    }
    // The next UIAllocImage calls fail (-1, no buffer).
    void FailAlloc(bool fail) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failAlloc = fail;
    }
    // The lent buffer as it is now.
    std::vector<unsigned char> Buffer() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_buffer;
    }
    std::vector<std::string> Journal() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_journal;
    }
    // Waits until the journal holds at least count lines or timeoutMs ran out; the lines.
    std::vector<std::string> WaitForJournal(size_t count, int timeoutMs = 10000) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return m_journal.size() >= count; });
        return m_journal;
    }

private:
    void Journal(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_journal.push_back(line);
        }
        m_cond.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<std::string> m_journal;
    std::string m_savePath;
    std::vector<unsigned char> m_buffer;
    bool m_failAlloc = false;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_FAKEUIPROXY_H
