// Compiled with the service host's forced header by the QtFree test, which expects the
// compiler to refuse it: a Qt header reached through a service-host header must stop the build.
#include "servicehost/ServiceHostStart.h"

#include <QtCore/QObject>
