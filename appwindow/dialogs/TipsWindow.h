// A short-lived tip: a frameless, always-on-top, application-modal 200x100 box with rounded
// corners and one centred line of text (the label named "label").
//
// Threads: GUI thread only.
// Ownership: the label belongs to the window; the window belongs to whoever made it (in the
// window process, a UIToastWindow).
#ifndef VESK_APPWINDOW_DIALOGS_TIPSWINDOW_H
#define VESK_APPWINDOW_DIALOGS_TIPSWINDOW_H

#include <QDialog>
#include <memory>
#include <string>

class QLabel;

namespace Vesk {

class TipsWindow : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 100;
    static constexpr int kCornerRadius = 8;
    static constexpr int kFontPointSize = 10;

    // text is UTF-8.
    TipsWindow(const std::string& text, QWidget* parent);
    ~TipsWindow() override;

    void SetText(const QString& text);

private:
    struct Form {
        QLabel* label = nullptr;
    };

    void SetupUi();

    std::unique_ptr<Form> m_ui;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DIALOGS_TIPSWINDOW_H
