// The OpenGL display of the window: one RGBA texture, drawn as one quad over the whole widget
// (legacy immediate mode). Its storage is made once per frame size; a new frame is uploaded
// into it once, at the first paint after SetImage, and a repaint without a new frame draws the
// texture as it is. The texture is sampled bilinearly, without mipmaps.
//
// CheckGpuRender decides whether a window draws with it: it needs a current, valid OpenGL
// context and answers false, without calling into OpenGL, when there is none.
//
// Threads: GUI thread only.
// Ownership: the widget keeps its own copy of the image it is given.
#ifndef VESK_APPWINDOW_DISPLAY_UIOPENGLWIDGET_H
#define VESK_APPWINDOW_DISPLAY_UIOPENGLWIDGET_H

#include <QGLWidget>
#include <QImage>

#include "desktop/protocol/QuorvaProtocol.h"

namespace Vesk {

class UIOpenGLWidget : public QGLWidget {
    Q_OBJECT

public:
    explicit UIOpenGLWidget(QWidget* parent);
    ~UIOpenGLWidget() override;

    // Keeps the image (RGBA8888, shared, not copied) and schedules a repaint that uploads it.
    // Its first row is the top of the picture.
    void SetImage(const QImage& image);
    // Sizes and centres the widget in the content area: the whole area, except in full screen,
    // where the frame keeps its aspect ratio between bars.
    void LayoutDisplay(unsigned int contentWidth, unsigned int contentHeight,
                       WindowState windowState, unsigned int frameWidth, unsigned int frameHeight);
    // The size LayoutDisplay gives the widget.
    static QSize DisplaySize(unsigned int contentWidth, unsigned int contentHeight,
                             WindowState windowState, unsigned int frameWidth,
                             unsigned int frameHeight);

    // True when the current OpenGL context names its vendor and renderer and the vendor is not
    // "VMware"; false, without any OpenGL call, when no valid context is current.
    static bool CheckGpuRender();

protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

private:
    GLenum m_dataType = GL_UNSIGNED_BYTE;
    GLenum m_format = GL_RGBA;
    QImage m_image;
    GLuint m_texture = 0;
    QSize m_textureSize;        // size of the texture's storage; empty until it has one
    bool m_imageDirty = false;  // m_image is not in the texture yet
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DISPLAY_UIOPENGLWIDGET_H
