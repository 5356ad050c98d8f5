// The main window's file sharing: drops offered to the application, the progress dialog and
// the failure tip of a transfer, and the save question for a file coming from Android.
#include "appwindow/window/UIQt.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "appwindow/dialogs/QtText.h"
#include "appwindow/dialogs/UIToastWindow.h"
#include "appwindow/rules/DropRules.h"
#include "appwindow/window/QtUIProxy.h"
#include "appwindow/window/UIQt_p.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using uiqt::kTag;

}  // namespace

namespace {

// Besides the failure toast's starting text, dropEvent shows this text whenever ShareFilesToGuest
// or ShareContextToGuest answers non-zero or no instance exists.
constexpr const char* kShareFailed = "传输失败";
// dragEnterEvent and dropEvent test this format before kPlainText, so a drag that offers both is
// handled as files.
constexpr const char* kUrlList = "text/uri-list";
constexpr const char* kPlainText = "text/plain";

}  // namespace

// Forwards to the namespace-level SaveNameFor; GetUserSavePath gives its result to the save dialog
// as the suggested name.
std::string UIQt::SaveNameFor(const std::string& proposed) {
    return Vesk::SaveNameFor(proposed);
}

void UIQt::ConnectShareSignals() {
    // The proxy's callback fills result with the host path the user picks; off the GUI thread
    // GetUserSavePath returns at once and leaves result untouched.
    m_uiProxy->SetSavePathFunc([this](const std::string* fileName, std::string* result) {
        GetUserSavePath(fileName, result);
    });
    // qOverload selects the (int, QString) form of UIUpdateShareResult so that the connection
    // matches SlotUpdateShareResult's parameters.
    CheckedConnect(kTag, "share result", m_uiProxy,
                   qOverload<int, QString>(&QtUIProxy::UIUpdateShareResult), this,
                   &UIQt::SlotUpdateShareResult);
    CheckedConnect(kTag, "share progress", m_uiProxy, &QtUIProxy::UIUpdateProgress, this,
                   &UIQt::SlotUpdateProgress);
}

void UIQt::InitShareDialog() {
    m_progressToast = std::make_unique<UIToastWindow>("文件共享", "传输中...", "取消", 100, this);
    // The dialog goes through the same Cancel that SlotUpdateShareResult applies after each
    // transfer, so it starts in the state it returns to between transfers.
    m_progressToast->Cancel();
    m_failureToast = std::make_unique<UIToastWindow>(kShareFailed, this);
    CheckedConnect(kTag, "share canceled", m_progressToast.get(), &UIToastWindow::Canceled, this,
                   &UIQt::SlotProgressCanceled);
    // Both a file drop and a save-path answer emit this signal; the slot makes the emitted path
    // the progress dialog's context, which SlotProgressCanceled later hands to CancelShareFile.
    CheckedConnect(kTag, "progress window", this, &UIQt::SignalShowProgressWindow, this,
                   &UIQt::SlotProgressWindowShow);
}

void UIQt::dragEnterEvent(QDragEnterEvent* event) {
    if (event == nullptr) {
        Log(kError, kTag, "ui drag event is null");
        return;
    }
    const QMimeData* data = event->mimeData();
    if (data == nullptr) {
        return;
    }
    // File URLs are judged in CheckDragFiles; plain text is accepted only when the instance
    // answers 0 for one item of type text/plain.
    if (data->hasFormat(kUrlList)) {
        CheckDragFiles(event);
        return;
    }
    if (data->hasFormat(kPlainText)) {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        if (m_instance && m_instance->CheckSupportShareFile(kPlainText, 1) == 0) {
            m_dragAccepted = true;
            event->acceptProposedAction();
        }
    }
}

void UIQt::CheckDragFiles(QDragEnterEvent* event) {
    // Both results are reset for each file drag, so a refusal message left by an earlier drag
    // cannot reach this drop.
    m_dragAccepted = false;
    m_dragError.clear();
    QList<QUrl> urls = event->mimeData()->urls();
    // The count is judged before the files are looked at; a non-empty message means refused.
    m_dragError = DropCountRefusal(static_cast<size_t>(urls.size()));
    if (!m_dragError.empty()) {
        // Taken, so that the drop shows the message.
        event->acceptProposedAction();
        return;
    }
    // An empty list has nothing to offer: the drag is not taken.
    if (urls.isEmpty()) {
        return;
    }
    std::vector<DroppedFile> files;
    // Each URL becomes a (MIME type, size) pair for DropFilesRefusal; the type comes from the
    // window's MIME database.
    for (const QUrl& url : urls) {
        QString path = url.toLocalFile();
        files.push_back(
            {m_mimeDatabase.mimeTypeForFile(path).name().toStdString(), QFileInfo(path).size()});
    }
    // DropFilesRefusal stores the index of a file it refuses as no picture; -1 remains otherwise,
    // so the log line runs only for a real index.
    int notPicture = -1;
    m_dragError = DropFilesRefusal(files, &notPicture);
    if (notPicture >= 0) {
        Log(kDebug, kTag, "not support, file:", urls[notPicture].toLocalFile().toStdString());
    }
    if (!m_dragError.empty()) {
        // Taken, so that the drop shows the message.
        event->acceptProposedAction();
        return;
    }
    // The last file's type stands for them all: one file's, or a picture's.
    std::lock_guard<std::mutex> lock(m_instanceMutex);
    // The count passed is the number of dropped files: three pictures ask with the third one's
    // type and 3. Only an answer of 0 accepts the drag.
    if (m_instance && m_instance->CheckSupportShareFile(files.back().mimeType,
                                                        static_cast<uint32_t>(files.size())) == 0) {
        m_dragAccepted = true;
        event->acceptProposedAction();
    }
}

void UIQt::dropEvent(QDropEvent* event) {
    Log(kDebug, kTag, "drag drop");
    if (event == nullptr) {
        Log(kError, kTag, "ui drop event is null");
        return;
    }
    // A refused drag was accepted only so that it arrives here; its stored message goes to the
    // failure toast and nothing is shared.
    if (!m_dragAccepted) {
        ShowFailureToast(m_dragError, kShareTipMs);
        return;
    }
    const QMimeData* data = event->mimeData();
    if (data != nullptr && data->hasFormat(kUrlList)) {
        std::vector<ShareFileItem> files;
        // The list is rebuilt from the drop's own data, this time with path, type and size for
        // ShareFilesToGuest.
        for (const QUrl& url : data->urls()) {
            QString path = url.toLocalFile();
            ShareFileItem item;
            item.filePath = path.toStdString();
            item.mimeType = m_mimeDatabase.mimeTypeForFile(path).name().toStdString();
            item.fileSize = static_cast<uint32_t>(QFileInfo(path).size());
            files.push_back(std::move(item));
        }
        if (files.empty()) {
            return;
        }
        // -1 stands for a missing instance, so a drop with no instance shows the failure toast as
        // a refused share does.
        int result = -1;
        {
            // The lock is held only around the instance call; the toast and the signal below run
            // after it is released.
            std::lock_guard<std::mutex> lock(m_instanceMutex);
            if (m_instance) {
                result = m_instance->ShareFilesToGuest(files);
            }
        }
        if (result != 0) {
            ShowFailureToast(kShareFailed, kShareTipMs);
            return;
        }
        event->acceptProposedAction();
        // Only the first file's path becomes the progress dialog's context, and with it the name
        // that is passed to CancelShareFile if the user cancels.
        emit SignalShowProgressWindow(Utf8(files.front().filePath));
    } else if (data != nullptr && data->hasFormat(kPlainText)) {
        int result = -1;
        {
            std::lock_guard<std::mutex> lock(m_instanceMutex);
            if (m_instance) {
                result = m_instance->ShareContextToGuest(data->text().toStdString());
            }
        }
        if (result != 0) {
            ShowFailureToast(kShareFailed, kShareTipMs);
            return;
        }
        event->acceptProposedAction();
    } else {
        Log(kError, kTag, "not support type");
    }
}

void UIQt::ShowFailureToast(const std::string& text, int timeMs) {
    if (!m_failureToast) {
        return;
    }
    m_failureToast->SetText(text);
    // Centres the toast on the window: a window at x 100 that is 800 wide gives a centre x of 500.
    m_failureToast->MoveCenterTo(x() + width() / 2, y() + height() / 2);
    m_failureToast->Show();
    m_failureToast->Close(static_cast<unsigned int>(timeMs));
}

void UIQt::SlotProgressWindowShow(const QString& filePath) {
    Log(kInfo, kTag, "share file:", filePath.toStdString());
    if (!m_progressToast) {
        return;
    }
    // The path is stored as the context that SlotProgressCanceled reads to name the transfer to
    // cancel.
    m_progressToast->SetContext(filePath.toStdString());
    m_progressToast->MoveCenterTo(x() + width() / 2, y() + height() / 2);
    m_progressToast->Show();
}

void UIQt::SlotUpdateProgress(unsigned int progress) {
    if (!CheckGuiThread(kTag, "SlotUpdateProgress")) {
        return;
    }
    if (m_progressToast) {
        m_progressToast->UpdateProgress(progress);
    }
}

void UIQt::SlotUpdateShareResult(int result, const QString& description) {
    if (!CheckGuiThread(kTag, "SlotUpdateShareResult")) {
        return;
    }
    // A failure that follows a cancellation (the cancel button or an empty save-path answer) shows
    // no toast; the flag is cleared for the next transfer whatever the result.
    if (result != 0 && !m_shareCanceled) {
        ShowFailureToast(description.toStdString(), kShareTipMs);
    }
    m_shareCanceled = false;
    if (m_progressToast) {
        m_progressToast->Cancel();
    }
}

void UIQt::SlotProgressCanceled() {
    // The flag is set before the lock is taken, so that the result following the cancellation is
    // not shown as a failure.
    m_shareCanceled = true;
    std::lock_guard<std::mutex> lock(m_instanceMutex);
    if (m_instance && m_progressToast) {
        m_instance->CancelShareFile(m_progressToast->GetContext());
    }
}

void UIQt::EndSaveQuestions() {
    if (m_uiProxy != nullptr) {
        // The proxy is told to end its save-path request before the open dialogs are rejected.
        m_uiProxy->CloseSavePath();
    }
    // A save dialog still open goes with the window, nothing chosen.
    for (QFileDialog* dialog : findChildren<QFileDialog*>()) {
        dialog->reject();
    }
}

void UIQt::GetUserSavePath(const std::string* fileName, std::string* result) {
    if (!CheckGuiThread(kTag, "GetUserSavePath")) {
        return;
    }
    if (result == nullptr) {
        return;
    }
    // A null fileName proposes an empty name to SaveNameFor.
    std::string proposed = fileName != nullptr ? *fileName : std::string();
    // Android names the file; where it goes on the host is the user's choice alone.
    QString chosen = QFileDialog::getSaveFileName(this, QString::fromUtf8("另存为"),
                                                  Utf8(SaveNameFor(proposed)), QString());
    Log(kDebug, kTag, "qFilePath:", chosen.toStdString());
    Log(kDebug, kTag, "fileName:", proposed);
    // An empty name means the dialog was dismissed, or rejected by EndSaveQuestions; the cleared
    // result and the cancel flag keep the transfer that now ends from raising a failure toast.
    if (chosen.isEmpty()) {
        Log(kDebug, kTag, "user select save path failed");
        m_shareCanceled = true;
        result->clear();
        return;
    }
    Log(kDebug, kTag, "file:", chosen.toStdString());
    // The progress dialog opens with the host path as its context before the caller receives that
    // path.
    emit SignalShowProgressWindow(chosen);
    *result = chosen.toStdString();
}

}  // namespace Vesk
