// The main window's frames and layout: the display mode, the frames shown from the frame
// buffer pool, the software picture and the window's size for the orientation of the frame.
#include "appwindow/window/UIQt.h"

#include <QGuiApplication>
#include <QLabel>
#include <QStyle>
#include <QToolBar>

#include "appwindow/display/UIOpenGLWidget.h"
#include "appwindow/window/UIQt_p.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using uiqt::IsFullScreen;
using uiqt::kTag;

constexpr const char* kFirstPicture = ":./image/tovaren.png";

}  // namespace

QSize UIQt::ContentSize() const {
    if (m_titleBar == nullptr) {
        return size();
    }
    return QSize(m_titleBar->GetContentWidth(), m_titleBar->GetContentHeight());
}

QWidget* UIQt::DisplayWidget() const {
    if (m_useGpu) {
        return m_ui->openGLWidget;
    }
    return m_ui->label;
}

QRect UIQt::PictureRect() const {
    if (m_useGpu) {
        return m_ui->openGLWidget->rect();
    }
    // Where the label draws its picture: centred in its contents, at the picture's own size.
    QLabel* label = m_ui->label;
    QPixmap shown = label->pixmap(Qt::ReturnByValue);
    if (shown.isNull()) {
        return QRect();
    }
    return QStyle::alignedRect(QGuiApplication::layoutDirection(), label->alignment(),
                               shown.size() / shown.devicePixelRatio(), label->contentsRect());
}

void UIQt::InitDisplayMode() {
    UIOpenGLWidget* gl = m_ui->openGLWidget;
    // Only a valid context is made current; without one CheckGpuRender answers false at once.
    if (gl->isValid()) {
        gl->makeCurrent();
    }
    m_useGpu = UIOpenGLWidget::CheckGpuRender();
    m_forceRelayout.store(true);

    QImage first(kFirstPicture);
    QSize content = ContentSize();
    if (m_useGpu) {
        m_ui->label->hide();
        gl->installEventFilter(this);
        gl->setMouseTracking(true);
        gl->resize(content);
        gl->SetImage(first.convertToFormat(QImage::Format_RGBA8888));
        if (m_instance) {
            m_instance->SetWindowSize(gl->width(), gl->height());
        }
    } else {
        gl->hide();
        m_ui->label->installEventFilter(this);
        // The label centres the picture, scaled to the content area in its own shape, between
        // bars: stretched to the label it would be drawn out of shape, and the touches on it
        // would miss what they point at.
        m_ui->label->setScaledContents(false);
        m_ui->label->setMouseTracking(true);
        ShowSoftwarePicture(QPixmap::fromImage(first).scaled(content, Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
    }
}

int UIQt::AllocFrameBuffer(unsigned char rotation, unsigned int width, unsigned int height,
                           unsigned char** data) {
    return m_frameBufferPool.Alloc(rotation, width, height, data);
}

void UIQt::ReleaseFrameBuffer(int id) {
    m_frameBufferPool.Release(id);
}

void UIQt::OnDisplayDataUpdate(int buffId) {
    if (!CheckGuiThread(kTag, "OnDisplayDataUpdate")) {
        return;
    }
    m_frameBufferPool.Show(buffId, [this](const FrameBuffer& buffer) { ShowFrame(buffer); });
}

bool UIQt::RelayoutForRotation(uint8_t rotation) {
    bool force = m_forceRelayout.exchange(false);
    if (rotation == m_lastRotation && !force) {
        return false;
    }
    m_lastRotation = rotation;
    {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        if (m_instance) {
            m_instance->SetRotation(rotation);
        }
    }
    if (IsFullScreen(m_titleBar)) {
        ResizeEventFunc();
    } else {
        RelayoutWindow();
    }
    return true;
}

void UIQt::ShowFrame(const FrameBuffer& buffer) {
    m_frameRotation = buffer.rotation;
    m_frameWidth = static_cast<int32_t>(buffer.width);
    m_frameHeight = static_cast<int32_t>(buffer.height);
    RelayoutForRotation(m_frameRotation);

    std::lock_guard<std::mutex> lock(m_displayMutex);
    // The one copy per frame: it cuts the row padding and is all a later redraw reads, since
    // the pooled buffer goes back to the frame thread when this returns.
    m_image = buffer.image.copy(0, 0, m_frameWidth, m_frameHeight);
    if (m_useGpu) {
        m_ui->openGLWidget->SetImage(m_image);
    } else {
        PrepareSoftwarePicture(false);
        ShowSoftwarePicture(m_pixmap);
    }
}

void UIQt::PrepareSoftwarePicture(bool exactFullHd) {
    int32_t width = m_frameWidth;
    int32_t height = m_frameHeight;
    QSize content = ContentSize();
    bool smooth = true;
    if (width > height) {
        bool fullHd =
            exactFullHd ? (width == 1920 && height == 1080) : (width >= 1920 && height >= 1080);
        if (fullHd) {
            WindowService::Info info = WindowInfo();
            width = info.portraitWidth;
            height = info.portraitHeight;
        }
        if (width < content.width() && height < content.height()) {
            smooth = false;
        }
    }
    m_pixmap = QPixmap::fromImage(m_image).scaled(
        content, Qt::KeepAspectRatio, smooth ? Qt::SmoothTransformation : Qt::FastTransformation);
    if (m_pixmap.width() != m_pixmapWidth || m_pixmap.height() != m_pixmapHeight) {
        m_pixmapWidth = m_pixmap.width();
        m_pixmapHeight = m_pixmap.height();
        if (m_instance) {
            m_instance->SetWindowSize(m_pixmapWidth, m_pixmapHeight);
        }
    }
}

void UIQt::ShowSoftwarePicture(const QPixmap& picture) {
    // Centred as the OpenGL display centres its widget, halves rounded down on the left and at
    // the top (the label's own centring rounds the other way for odd sizes): the label's
    // contents are exactly the picture's place.
    QLabel* label = m_ui->label;
    QSize room = label->size();
    QSize size = picture.size() / picture.devicePixelRatio();
    int left = std::max(0, (room.width() - size.width()) / 2);
    int top = std::max(0, (room.height() - size.height()) / 2);
    label->setContentsMargins(left, top, std::max(0, room.width() - size.width() - left),
                              std::max(0, room.height() - size.height() - top));
    label->setPixmap(picture);
}

void UIQt::SlotImageUpdate() {
    if (m_image.isNull()) {
        Log(kInfo, kTag, "image is null");
        return;
    }
    // In the normal and maximised states the resize event of a re-layout redraws again.
    if (RelayoutForRotation(m_frameRotation) && !IsFullScreen(m_titleBar)) {
        return;
    }
    if (!m_useGpu) {
        std::lock_guard<std::mutex> lock(m_displayMutex);
        PrepareSoftwarePicture(true);
    }
    emit SignalShowUpdate();
}

void UIQt::SlotShowUpdate() {
    std::lock_guard<std::mutex> lock(m_displayMutex);
    if (m_useGpu) {
        m_ui->openGLWidget->SetImage(m_image);
    } else {
        ShowSoftwarePicture(m_pixmap);
    }
}

void UIQt::RelayoutWindow() {
    if (m_titleBar == nullptr) {
        return;
    }
    WindowService::Info info = WindowInfo();
    int width = info.portraitWidth;
    int height = info.portraitHeight;
    if (m_frameWidth > m_frameHeight) {
        setMinimumSize(480, 310);
        width = info.landscapeWidth;
        height = info.landscapeHeight;
    } else {
        setMinimumSize(270, 520);
    }
    m_titleBar->ResizeWindow(width, height + m_titleHeight);
    m_ui->horizontalLayoutWidget->resize(width, height);
}

int UIQt::ResizeEventFunc() {
    if (m_titleBar == nullptr) {
        return 0;
    }
    QSize content = ContentSize();
    if (m_useGpu) {
        UIOpenGLWidget* gl = m_ui->openGLWidget;
        gl->LayoutDisplay(static_cast<unsigned>(content.width()),
                          static_cast<unsigned>(content.height()), m_titleBar->GetWindowState(),
                          static_cast<unsigned>(m_frameWidth),
                          static_cast<unsigned>(m_frameHeight));
        if (m_instance) {
            m_instance->SetWindowSize(gl->width(), gl->height());
        }
    } else {
        m_ui->horizontalLayoutWidget->resize(content);
        SlotImageUpdate();
    }
    RestoreImeFocus();
    return 0;
}

}  // namespace Vesk
