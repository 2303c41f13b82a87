#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <optional>

// Everything that differs from one system to another, behind one small interface.
// platform_linux.cpp reaches the system directly where Qt's buffering costs time on the relay's
// hot path; platform_portable.cpp is plain Qt, built on Windows and macOS and, for testing, on
// Linux with QUAYLINK_PORTABLE=ON. Callers ask DirectIo before using the direct paths.
namespace platform {

// True when ReadNow, WriteNow and SendNow reach the system; false where callers keep to Qt's
// own buffered reads and writes. Defined by the platform file linked in, so that code above
// the seam compiles the same for every platform file.
extern const bool DirectIo;

// The outcome of one direct write: bytes taken (0 when the device takes nothing now), or
// failed with the system's reason.
struct WriteResult {
    qint64 taken = 0;
    bool failed = false;
    QString reason;
};

// One non-blocking write to an open device handle.
WriteResult WriteNow(qintptr handle, const char *data, qint64 size);
// One non-blocking read from an open device handle: bytes read, 0 when nothing waits. Errors,
// hang-ups and end of file read as 0 and are left to the port's own next read.
qint64 ReadNow(qintptr handle, char *data, qint64 size);
// Bytes the device has delivered that nobody has read yet; 0 where the platform cannot tell.
qint64 InputWaiting(qintptr handle);
// One non-blocking send on a connected socket: bytes taken; 0 when it takes nothing now or
// fails, which the socket's own next write then reports.
qint64 SendNow(qintptr socket, const char *data, qint64 size);

// Keepalive timing for an admitted client: probes after 10 s of silence, 3 probes 5 s apart,
// where the system lets a program choose (elsewhere the system's own timing).
void TuneKeepAlive(qintptr socket);
// How long bytes sent on the socket have gone without any acknowledgement from the peer, in
// milliseconds; 0 while none wait for one, and always 0 where the system does not tell.
qint64 UnacknowledgedMs(qintptr socket);
// Whether UnacknowledgedMs tells anything on this system.
bool TellsUnacknowledged();

// Clears the parity bits Qt leaves behind on an open serial device when the parity changes to
// none, even or odd: the mark/space bit, and the odd bit unless odd parity is wanted. Nothing
// where there are no such bits.
void ClearStaleParityBits(qintptr handle, bool odd);
// Whether serial devices here can frame characters with one and a half stop bits.
bool HasOneAndHalfStopBits();
// Asks an open serial device to hand over received bytes at once rather than after its own
// delay (USB adapters hold them for milliseconds); a device that cannot is left as it is.
void RequestLowLatency(qintptr handle);
// What the driver was asked of for RS-485 (a transmitter on a two-wire bus): RTS active while
// sending (else after), RTS set this many ms before the first byte and kept this many ms after
// the last, and the receiver left on while sending (else the driver deafens it).
struct TRs485Mode {
    bool rtsOnSend = true;
    int delayBeforeMs = 0;
    int delayAfterMs = 0;
    bool receiveDuringSend = false;
};
// Each of these returns an empty text when done, else why not: the system's reason (errno text)
// or that it is not available on this system.
// Switches an open serial device to the driver's own RS-485 mode, which drives RTS itself.
QString EnableRs485(qintptr handle, const TRs485Mode &mode);
// Sets (active) or clears the RTS modem line of an open serial device.
QString SetRts(qintptr handle, bool active);
// Waits until every byte written to the device has left it, stop bits included (tcdrain); this
// blocks for as long as the line takes to carry them.
QString DrainOutput(qintptr handle);
// Like RequestLowLatency, but says why a device cannot.
QString EnableLowLatency(qintptr handle);
// A second handle on an open device, for another thread's use; -1 where the system gives none.
// CloseHandle closes it.
qintptr DuplicateHandle(qintptr handle);
void CloseHandle(qintptr handle);
// Throws away what waits in the device for the line, so that a drain ends.
void DiscardOutput(qintptr handle);
// The breaks an open serial device has received since its driver started counting; -1 where the
// driver or the system does not count them (a pseudo-terminal). A break reaches the reader as a
// NUL byte, which alone does not tell it from a data byte.
qint64 BreaksReceived(qintptr handle);

// A second handle on a connected socket, so that the connection outlives the closing of the
// first one (Qt closes its socket when it reads the peer's end of stream); -1 where the system
// gives none. ReleaseSocket closes it.
qintptr HoldSocket(qintptr socket);
void ReleaseSocket(qintptr held);
// True while the peer has ended its sending side and the connection can still carry our bytes
// to it; false once it is closed or reset, and always false without HoldSocket.
bool PeerHalfClosed(qintptr held);
// Whether a client that half-closes can still be answered on this system.
bool AnswersHalfClose();

// A one-shot timer of the system that keeps time to the microsecond and signals its expiry by
// making a handle readable; -1 where the system has none (callers then keep to Qt's precise
// timer, which keeps time to the millisecond). A delay due already expires at once; Acknowledge
// takes the expiry so that the handle is no longer readable.
qintptr OpenPreciseTimer();
void ArmPreciseTimer(qintptr timer, std::chrono::nanoseconds delay);
void DisarmPreciseTimer(qintptr timer);
void AcknowledgePreciseTimer(qintptr timer);
void ClosePreciseTimer(qintptr timer);

// The device a serial port name stands for. On Linux "COM1".. are the first serial ports
// (/dev/ttyS0..), a name that starts with "/" is a path, any other name is looked up under /dev.
// On Windows names are the system's own (COM1..); on other systems as on Linux without COMn.
QString DevicePath(const QString &name);

// A running process that holds the lock file of a serial device, as Qt's serial port and other
// programs of the UUCP tradition write it (LCK..ttyUSB0 in /run/lock and its kin): its process
// id and program name (empty where neither the lock nor the system tells). Nothing when no lock
// is held by a process alive now, or where the system keeps no such locks.
struct DeviceLockHolder {
    qint64 pid = 0;
    QString program;
};
std::optional<DeviceLockHolder> HolderOfDeviceLock(const QString &device);
// Whether HolderOfDeviceLock tells anything on this system.
bool TellsDeviceLockHolder();

// The folders where the system keeps names of serial devices that survive a replug.
QStringList StableLinkFolders();
// The links in folders (by default StableLinkFolders()) that lead to device, sorted; on Linux
// /dev/serial/by-id/... and /dev/serial/by-path/...; none where the system keeps no such links.
QStringList StableLinks(const QString &device, const QStringList &folders = StableLinkFolders());

// The number of the USB interface a serial device node is on, in hexadecimal as the system
// gives it ("00"); empty for a device that is not on USB or where the system does not tell.
QString UsbInterfaceNumber(const QString &deviceNode);

// This host's stable MAC address as the ESPHome native API reports it: "AA:BB:CC:DD:EE:FF".
QString HostMac();

} // namespace platform
