// Plain Qt: no direct paths; the callers keep to Qt's buffered reads and writes and to the
// system's own keepalive timing.
#include "machineid.h"
#include "platform.h"

#include <QSysInfo>

namespace platform {

const bool DirectIo = false;

WriteResult WriteNow(qintptr, const char *, qint64) { return {0, true, QStringLiteral("not available")}; }

qint64 ReadNow(qintptr, char *, qint64) { return 0; }
qint64 InputWaiting(qintptr) { return 0; }

qint64 SendNow(qintptr, const char *, qint64) { return 0; }

void TuneKeepAlive(qintptr) {}

qint64 UnacknowledgedMs(qintptr) { return 0; }

bool TellsUnacknowledged() { return false; }

void ClearStaleParityBits(qintptr, bool) {}

void RequestLowLatency(qintptr) {}

bool HasOneAndHalfStopBits() {
#if defined(Q_OS_WIN)
    return true;
#else
    return false; // termios has one stop bit or two
#endif
}
namespace {
QString NotAvailable() { return QStringLiteral("not available on this system"); }
} // namespace

QString EnableRs485(qintptr, const TRs485Mode &) { return NotAvailable(); }
QString SetRts(qintptr, bool) { return NotAvailable(); }
QString DrainOutput(qintptr) { return NotAvailable(); }
QString EnableLowLatency(qintptr) { return NotAvailable(); }
qintptr DuplicateHandle(qintptr) { return -1; }
void CloseHandle(qintptr) {}
void DiscardOutput(qintptr) {}
qint64 BreaksReceived(qintptr) { return -1; }

// Qt alone gives no second handle: a client's end of stream ends the connection.
qintptr HoldSocket(qintptr) { return -1; }

void ReleaseSocket(qintptr) {}

bool PeerHalfClosed(qintptr) { return false; }

bool AnswersHalfClose() { return false; }

bool PeerEnded(qintptr) { return false; }

qintptr OpenPreciseTimer() { return -1; }

void ArmPreciseTimer(qintptr, std::chrono::nanoseconds) {}

void DisarmPreciseTimer(qintptr) {}

void AcknowledgePreciseTimer(qintptr) {}

void ClosePreciseTimer(qintptr) {}

QString DevicePath(const QString &name) {
#if defined(Q_OS_WIN)
    return name;
#else
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral("/dev/") + name;
#endif
}

std::optional<DeviceLockHolder> HolderOfDeviceLock(const QString &) { return std::nullopt; }

bool TellsDeviceLockHolder() { return false; }

QStringList StableLinkFolders() { return {}; }

QStringList StableLinks(const QString &, const QStringList &) { return {}; }

QString UsbInterfaceNumber(const QString &) { return {}; }

QByteArray MachineId() { return QSysInfo::machineUniqueId(); }

} // namespace platform
