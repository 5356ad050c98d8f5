// Forced into every translation unit of the service host (CMake passes it with -include).
// Vesk_init runs privileged and must never pull Qt in, not even through a shared header: every
// Qt header defines these names, so the compiler stops at the first Qt header reached and its
// include stack shows the way in.
#ifndef VESK_SERVICEHOST_QTFREE_P_H
#define VESK_SERVICEHOST_QTFREE_P_H

#pragma GCC poison QT_VERSION QT_VERSION_CHECK

#endif  // VESK_SERVICEHOST_QTFREE_P_H
