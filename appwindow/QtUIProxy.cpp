#include "appwindow/QtUIProxy.h"

#include <utility>

namespace Vesk {

QtUIProxy::QtUIProxy() : QObject(nullptr) {
    qRegisterMetaType<const std::string*>("const std::string*");
    qRegisterMetaType<std::string*>("std::string*");
}

// The members go in reverse order: the release hook, then the allocate hook.
QtUIProxy::~QtUIProxy() = default;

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

}  // namespace Vesk
