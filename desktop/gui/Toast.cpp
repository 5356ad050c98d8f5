// The toasts on the GUI thread: one message box per toast, open until OK is pressed.
#include "desktop/gui/Toast.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <memory>

#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "ToastWindow";

}  // namespace

void Toast::Show(ToastInfo& toastInfo) {
    AssertGuiThread("Toast::Show");
    Log(kDebug, kTag, "Show toast message");
    // No parent and no icon; OK is the only button.
    QMessageBox* box = new QMessageBox();
    QAbstractButton* ok = box->addButton(QMessageBox::Ok);
    box->setWindowTitle(tr(toastInfo.title.c_str()));
    box->setTextFormat(Qt::PlainText);
    box->setText(tr(toastInfo.text.c_str()));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The connection goes with the button when the box is deleted.
    CheckedConnect(kTag, "ClearToasts to the toast", this, &Toast::ClearToasts, ok,
                   &QAbstractButton::click);
    // Closed once: when the box finishes (OK, ClearToasts, the window's close), or else when it
    // is deleted without (its owner gone first). None after this object is gone.
    auto closed = std::make_shared<bool>(false);
    auto sayClosed = [this, closed, title = toastInfo.title, text = toastInfo.text] {
        if (!*closed) {
            *closed = true;
            emit Closed(title, text);
        }
    };
    CheckedConnect(kTag, "toast finished", box, &QDialog::finished, this, sayClosed);
    CheckedConnect(kTag, "toast deleted", box, &QObject::destroyed, this, sayClosed);
    box->show();
}

}  // namespace Vesk
