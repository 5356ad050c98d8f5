// A second Qt process for QtSupport_test and QuorvaLaunch_test, on the test's X display:
//   SecondQtProcess stop-with-toasts   the desktop service's stop with three toasts open: a
//                                      stop thread stops the toast queue and ends the loop
//                                      (printed "stopping" as it starts), then a worker asks
//                                      for the clipboard and to clear the toasts (both return
//                                      at once), and the bridge is destroyed. Prints "stopped"
//                                      and exits 0.
//   SecondQtProcess print-clipboard    prints the desktop clipboard's text (another X client).
//   SecondQtProcess hold-clipboard <text>
//                                      sets the desktop clipboard's text and keeps it (an X
//                                      client owns what it set) until it is ended by a signal.
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <cstdio>
#include <cstring>
#include <thread>

#include "desktop/gui/QtSupport.h"

namespace {

int OpenBoxes() {
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        open += qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible() ? 1 : 0;
    }
    return open;
}

int StopWithToasts() {
    auto* support = new Vesk::QtSupport();
    if (support->Init() != 0) {
        return 1;
    }
    std::thread pusher([support] {
        for (int i = 0; i < 3; ++i) {
            support->ShowToast("toast " + std::to_string(i), "open at the stop", 1, 0);
        }
    });
    std::thread stopper;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (OpenBoxes() == 3 && !stopper.joinable()) {
            std::printf("stopping\n");
            std::fflush(stdout);
            stopper = std::thread([support] {
                support->StopToastService();
                support->Quit();
            });
        }
    });
    poll.start(10);
    QApplication::exec();
    stopper.join();
    pusher.join();
    std::string text = "unset";
    std::thread late([&] {
        text = support->GetClipboardText();
        support->ClearToasts();
    });
    late.join();
    delete support;
    std::printf("stopped, %d open, clipboard \"%s\"\n", OpenBoxes(), text.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "stop-with-toasts") == 0) {
        return StopWithToasts();
    }
    if (argc == 2 && std::strcmp(argv[1], "print-clipboard") == 0) {
        std::fputs(QGuiApplication::clipboard()->text().toUtf8().constData(), stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "hold-clipboard") == 0) {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(argv[2]));
        return QApplication::exec();
    }
    return 2;
}
