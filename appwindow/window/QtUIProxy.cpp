// The Qt side of the UI proxy: each notification emitted as a signal to the GUI thread, and the
// save-path request's wait.
#include "appwindow/window/QtUIProxy.h"

#include <QThread>
#include <algorithm>
#include <utility>

#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "QtUIProxy";

}  // namespace

// One save-path question: the GUI thread's answerer reads its own copy of the name and writes
// its own answer, so nothing of the waiting caller is touched once it has been released.
struct QtUIProxy::SavePathRequest {
    std::string fileName;
    std::string answer;
    bool done = false;
};

QtUIProxy::QtUIProxy() : QObject(nullptr) {
    qRegisterMetaType<const std::string*>("const std::string*");
    qRegisterMetaType<std::string*>("std::string*");
}

// A thread still waiting for a save path is released first; the members then go in reverse
// order.
QtUIProxy::~QtUIProxy() {
    CloseSavePath();
}

void QtUIProxy::UIUpdateShareResult(int result, const std::string& description) {
    // The description ends at its first zero byte.
    emit UIUpdateShareResult(result, QString::fromUtf8(description.c_str()));
}

int QtUIProxy::UIAllocImage(unsigned char rotation, unsigned int width, unsigned int height,
                            unsigned char** data) {
    if (!m_allocImageFunc) {
        return -1;
    }
    return m_allocImageFunc(rotation, width, height, data);
}

void QtUIProxy::UIReleaseImage(int imageID) {
    if (m_releaseImageFunc) {
        m_releaseImageFunc(imageID);
    }
}

void QtUIProxy::SetAllocImageFunc(AllocImageFunc func) {
    m_allocImageFunc = std::move(func);
}

void QtUIProxy::SetReleaseImageFunc(ReleaseImageFunc func) {
    m_releaseImageFunc = std::move(func);
}

void QtUIProxy::SetSavePathFunc(SavePathFunc func) {
    bool first = !m_savePathFunc;
    m_savePathFunc = std::move(func);
    if (first) {
        CheckedConnect(
            kTag, "save path", this, &QtUIProxy::UIGetUserSavePath, this,
            [this](const std::string* fileName, std::string* result) {
                WaitForSavePath(fileName, result);
            },
            Qt::DirectConnection);
    }
}

void QtUIProxy::CloseSavePath() {
    std::lock_guard<std::mutex> lock(m_saveMutex);
    m_saveClosed = true;
    for (const std::shared_ptr<SavePathRequest>& request : m_savePending) {
        request->answer.clear();
        request->done = true;
    }
    m_savePending.clear();
    m_saveAnswered.notify_all();
}

void QtUIProxy::WaitForSavePath(const std::string* fileName, std::string* result) {
    if (result == nullptr) {
        return;
    }
    if (QThread::currentThread() == thread()) {
        // The GUI thread would wait for itself.
        Log(kError, kTag, "save path asked on the GUI thread");
        result->clear();
        return;
    }
    auto request = std::make_shared<SavePathRequest>();
    request->fileName = fileName != nullptr ? *fileName : std::string();
    {
        std::lock_guard<std::mutex> lock(m_saveMutex);
        if (m_saveClosed) {
            result->clear();
            return;
        }
        m_savePending.push_back(request);
    }
    QMetaObject::invokeMethod(
        this, [this, request] { AnswerSavePath(request); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m_saveMutex);
    m_saveAnswered.wait(lock, [&] { return request->done; });
    *result = request->answer;
}

void QtUIProxy::AnswerSavePath(const std::shared_ptr<SavePathRequest>& request) {
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(m_saveMutex);
        if (request->done) {
            return;
        }
    }
    // Off the GUI thread the question is answered "" rather than asked.
    if (CheckGuiThread(kTag, "AnswerSavePath")) {
        m_savePathFunc(&request->fileName, &answer);
    }
    std::lock_guard<std::mutex> lock(m_saveMutex);
    // Answered "" meanwhile when the window went while its user chose.
    if (!request->done) {
        request->answer = std::move(answer);
        request->done = true;
    }
    m_savePending.erase(std::remove(m_savePending.begin(), m_savePending.end(), request),
                        m_savePending.end());
    m_saveAnswered.notify_all();
}

}  // namespace Vesk
