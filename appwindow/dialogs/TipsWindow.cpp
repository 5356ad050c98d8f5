// A short-lived tip window with one line of text.
#include "appwindow/dialogs/TipsWindow.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>

#include "appwindow/dialogs/QtText.h"

namespace Vesk {

// SetupUi sets a 240x107 size and a small label. The steps below replace these with kWidth x
// kHeight and a label that covers the whole window.
TipsWindow::TipsWindow(const std::string& text, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_ui(new Form) {
    SetupUi();
    // This call replaces every window flag, so any flag SetupUi set is lost.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);
    resize(kWidth, kHeight);

    QFont font = m_ui->label->font();
    font.setPointSize(kFontPointSize);
    m_ui->label->setFont(font);
    // This must follow resize() so that the label takes the final window size.
    m_ui->label->resize(size());
    m_ui->label->move(0, 0);
    m_ui->label->setText(Utf8(text));

    // The rounded shape: white is the transparent value of a mask, black the visible one.
    QBitmap mask(size());
    // Clearing the whole mask first leaves only the rounded rectangle painted below visible.
    mask.fill(Qt::color0);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(mask.rect(), kCornerRadius, kCornerRadius, Qt::AbsoluteSize);
    // The painter must end before setMask uses the bitmap.
    painter.end();
    setMask(mask);
}

TipsWindow::~TipsWindow() = default;

void TipsWindow::SetupUi() {
    if (objectName().isEmpty()) {
        setObjectName("TipsWindow");
    }
    resize(240, 107);
    m_ui->label = new QLabel(this);
    m_ui->label->setObjectName("label");
    // Plain text keeps the tip from being read as rich text.
    m_ui->label->setTextFormat(Qt::PlainText);
    m_ui->label->setGeometry(QRect(90, 30, 65, 31));
    m_ui->label->setAlignment(Qt::AlignCenter);
    m_ui->label->setWordWrap(false);
    m_ui->label->setMargin(0);
    setWindowTitle(QCoreApplication::translate("TipsWindow", "TipsWindow"));
    m_ui->label->setText(QCoreApplication::translate("TipsWindow", "TipsWindow"));
    QMetaObject::connectSlotsByName(this);
}

// Unlike the constructor, this takes a QString and does no UTF-8 conversion.
void TipsWindow::SetText(const QString& text) {
    m_ui->label->setText(text);
}

}  // namespace Vesk
