#pragma once

class QAbstractEventDispatcher;

namespace platform {

// An event dispatcher for one thread that waits on the system's own readiness interface, which
// costs nothing per descriptor watched, in place of Qt's poll over every descriptor at every
// wake-up (epoll on Linux). Null where the platform has none or the system refuses one: the
// thread then keeps Qt's own dispatcher.
QAbstractEventDispatcher *NewEventDispatcher();
// What NewEventDispatcher makes ("epoll"); empty where it makes nothing.
const char *EventDispatcherName();

} // namespace platform
