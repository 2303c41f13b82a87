// No dispatcher of our own on this build: every thread keeps Qt's.
#include "eventdispatcher.h"

namespace platform {

QAbstractEventDispatcher *NewEventDispatcher() { return nullptr; }

const char *EventDispatcherName() { return ""; }

} // namespace platform
