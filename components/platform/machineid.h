#pragma once

#include <QByteArray>

// Kept inside the program: HostMac's source, which nothing shows or sends.
namespace platform {

// The system's identifier of this machine as the system keeps it, or empty where it has none.
QByteArray MachineId();

} // namespace platform
