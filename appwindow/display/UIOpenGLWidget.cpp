// The OpenGL display of the window: the texture made per frame size, the upload of a new frame and
// the quad drawn over the widget.
#include "appwindow/display/UIOpenGLWidget.h"

#include <GL/gl.h>

#include <QGLContext>
#include <string>

#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "QT";

}  // namespace

UIOpenGLWidget::UIOpenGLWidget(QWidget* parent) : QGLWidget(parent, nullptr, Qt::WindowFlags()) {}

UIOpenGLWidget::~UIOpenGLWidget() {
    if (m_texture != 0 && isValid()) {
        makeCurrent();
        glDeleteTextures(1, &m_texture);
        doneCurrent();
    }
}

void UIOpenGLWidget::SetImage(const QImage& image) {
    m_image = image.format() == QImage::Format_RGBA8888
                  ? image
                  : image.convertToFormat(QImage::Format_RGBA8888);
    m_imageDirty = true;
    update();
}

QSize UIOpenGLWidget::DisplaySize(unsigned int contentWidth, unsigned int contentHeight,
                                  WindowState windowState, unsigned int frameWidth,
                                  unsigned int frameHeight) {
    if (windowState != WindowState::FullScreen || frameWidth == 0 || frameHeight == 0) {
        return QSize(static_cast<int>(contentWidth), static_cast<int>(contentHeight));
    }
    uint64_t wide = static_cast<uint64_t>(contentWidth) * frameHeight;
    uint64_t tall = static_cast<uint64_t>(contentHeight) * frameWidth;
    if (wide > tall) {
        return QSize(static_cast<int>(tall / frameHeight), static_cast<int>(contentHeight));
    }
    return QSize(static_cast<int>(contentWidth), static_cast<int>(wide / frameWidth));
}

void UIOpenGLWidget::LayoutDisplay(unsigned int contentWidth, unsigned int contentHeight,
                                   WindowState windowState, unsigned int frameWidth,
                                   unsigned int frameHeight) {
    QSize size = DisplaySize(contentWidth, contentHeight, windowState, frameWidth, frameHeight);
    resize(size);
    move((static_cast<int>(contentWidth) - size.width()) / 2,
         (static_cast<int>(contentHeight) - size.height()) / 2);
}

bool UIOpenGLWidget::CheckGpuRender() {
    const QGLContext* context = QGLContext::currentContext();
    const char* vendor = nullptr;
    const char* renderer = nullptr;
    if (context != nullptr && context->isValid()) {
        vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
        renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    }
    if (vendor == nullptr || renderer == nullptr) {
        Log(kInfo, kTag, "get renderer failed, use soft");
        return false;
    }
    Log(kInfo, kTag, "vendor:", vendor, " renderer:", renderer);
    return std::string(vendor).find("VMware") == std::string::npos;
}

void UIOpenGLWidget::initializeGL() {
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_TEXTURE_2D);
    // The quad's colour is white: the texture's colour is taken as it is.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    // Bilinear both ways: a trilinear filter would need mipmaps made from every frame, which
    // on a software renderer costs more than the drawing itself.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // A new context has a new, empty texture: the image goes in again.
    m_textureSize = QSize();
    m_imageDirty = true;
    Log(kInfo, kTag, "opengl widget init");
    QGLFormat format = context()->format();
    Log(kInfo, kTag, "opengl version:", format.majorVersion(), ".", format.minorVersion());
}

void UIOpenGLWidget::resizeGL(int width, int height) {
    glViewport(0, 0, width, height);
}

void UIOpenGLWidget::paintGL() {
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glBindTexture(GL_TEXTURE_2D, m_texture);
    if (m_imageDirty && !m_image.isNull()) {
        if (m_textureSize != m_image.size()) {
            glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(m_format), m_image.width(),
                         m_image.height(), 0, m_format, m_dataType, nullptr);
            m_textureSize = m_image.size();
        }
        // QImage rows are 4-byte aligned, as RGBA rows always are; their length may exceed
        // the width.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, m_image.bytesPerLine() / 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_image.width(), m_image.height(), m_format,
                        m_dataType, m_image.constBits());
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        m_imageDirty = false;
    }
    // Drawn at its own size every pixel is one texel, which the nearest texel gives at far less
    // cost than a bilinear blend of four texels that would come to the same value.
    QSize drawn = size() * devicePixelRatioF();
    GLint filter = drawn == m_textureSize ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    // The texture's first row is the picture's top: it goes to the top of the widget.
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}

}  // namespace Vesk
