#pragma once

#include <avahi-common/watch.h>

namespace platform {

// Avahi's event loop interface over the Qt event loop of the calling thread: each watch is a
// pair of socket notifiers and each timeout a single-shot timer, so that Avahi's client needs no
// thread or poll loop of its own. Valid for the life of the program.
const AvahiPoll *QtAvahiPoll();

} // namespace platform
