/*
 * Draws the Android frame as one textured quad filling an OpenGL widget, and places that widget
 * inside the window's content area. SetImage keeps a vertically flipped copy of the frame and
 * schedules a repaint. paintGL then uploads that copy into the single texture made in initializeGL
 * and stretches it over the whole viewport. In full screen DisplaySize and LayoutDisplay fit the
 * widget to the frame's shape and centre it; otherwise the widget fills the content area.
 */
#include "appwindow/UIOpenGLWidget.h"

#include <GL/gl.h>

#include <QGLContext>
#include <string>

#include "log/Log.h"

namespace {

constexpr const char* kTag = "QT";
constexpr int kFullScreen = 3;  // the title bar's full-screen state

}  // namespace

UIOpenGLWidget::UIOpenGLWidget(QWidget* parent) : QGLWidget(parent, nullptr, Qt::WindowFlags()) {}

// Deleting the texture needs this widget's context current; a texture id of 0 means initializeGL
// never ran, and without a valid context there is nothing to delete.
UIOpenGLWidget::~UIOpenGLWidget() {
    if (m_texture != 0 && isValid()) {
        makeCurrent();
        glDeleteTextures(1, &m_texture);
        doneCurrent();
    }
}

void UIOpenGLWidget::SetImage(const QImage& image) {
    // Texture row 0 is drawn at the quad's bottom edge (texture coordinate 0 sits at y = -1), so
    // flipping rows here makes the picture appear upright.
    m_image = image.mirrored(false, true);
    update();
}

QSize UIOpenGLWidget::DisplaySize(unsigned int contentWidth, unsigned int contentHeight,
                                  int windowState, unsigned int frameWidth,
                                  unsigned int frameHeight) {
    if (windowState != kFullScreen || frameWidth == 0 || frameHeight == 0) {
        return QSize(static_cast<int>(contentWidth), static_cast<int>(contentHeight));
    }
    // The products are 64-bit so that two 32-bit sides cannot overflow. Example: content 1000x800,
    // frame 1080x1920: wide 1,920,000 > tall 864,000, so the size is 864000/1920 = 450 by 800;
    // LayoutDisplay then moves the widget to x (1000-450)/2 = 275.
    uint64_t wide = static_cast<uint64_t>(contentWidth) * frameHeight;
    uint64_t tall = static_cast<uint64_t>(contentHeight) * frameWidth;
    if (wide > tall) {
        return QSize(static_cast<int>(tall / frameHeight), static_cast<int>(contentHeight));
    }
    return QSize(static_cast<int>(contentWidth), static_cast<int>(wide / frameWidth));
}

void UIOpenGLWidget::LayoutDisplay(unsigned int contentWidth, unsigned int contentHeight,
                                   int windowState, unsigned int frameWidth,
                                   unsigned int frameHeight) {
    QSize size = DisplaySize(contentWidth, contentHeight, windowState, frameWidth, frameHeight);
    resize(size);
    move((static_cast<int>(contentWidth) - size.width()) / 2,
         (static_cast<int>(contentHeight) - size.height()) / 2);
}

bool UIOpenGLWidget::CheckGpuRender() {
    // glGetString answers only with a current context, so the caller must make one current first;
    // without one both strings stay null and software drawing is chosen.
    const QGLContext* context = QGLContext::currentContext();
    const char* vendor = nullptr;
    const char* renderer = nullptr;
    if (context != nullptr && context->isValid()) {
        vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
        renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    }
    if (vendor == nullptr || renderer == nullptr) {
        Vesk::Log(Vesk::kInfo, kTag, "get renderer failed, use soft");
        return false;
    }
    Vesk::Log(Vesk::kInfo, kTag, "vendor:", vendor, " renderer:", renderer);
    // A renderer is taken as hardware unless the vendor string contains the one name this check
    // excludes.
    return std::string(vendor).find("VMware") == std::string::npos;
}

void UIOpenGLWidget::initializeGL() {
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_TEXTURE_2D);
    glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    Vesk::Log(Vesk::kInfo, kTag, "opengl widget init");
    QGLFormat format = context()->format();
    Vesk::Log(Vesk::kInfo, kTag, "opengl version:", format.majorVersion(), ".",
              format.minorVersion());
}

void UIOpenGLWidget::resizeGL(int width, int height) {
    glViewport(0, 0, width, height);
}

void UIOpenGLWidget::paintGL() {
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glBindTexture(GL_TEXTURE_2D, m_texture);
    // A null image still draws the quad, with whatever the texture last held. The format and data
    // type members must match how SetImage's callers built the image.
    if (!m_image.isNull()) {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(m_format), m_image.width(),
                     m_image.height(), 0, m_format, m_dataType, m_image.constBits());
    }
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}
