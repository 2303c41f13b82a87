#pragma once
// POSIX only: pseudo-terminals. Built where the system has them (see client/CMakeLists.txt).

#include "linesettings.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

// A local serial port that a program opens by a path: the slave of a pseudo-terminal, reached
// through a symbolic link. We read what the program writes from the master end and write what it
// should read into it, never blocking. It holds the slave open itself, so that the program sees
// no hang-up while it closes and reopens the port, and the line is raw before anyone opens it.
class TPtyPort : public QObject {
    Q_OBJECT
public:
    // Bytes queued for the program above which the caller should stop giving us more.
    static constexpr qint64 OutputQueueBytes = 64 * 1024;

    enum class OpenFailure { None, PathRefused, System };

    explicit TPtyPort(QObject *parent = nullptr);
    ~TPtyPort() override;

    // Makes the pseudo-terminal and a link to its slave at linkPath. A stale link there is
    // replaced; anything else (a file, a directory, a link to something that is no terminal)
    // refuses. On failure ErrorString() says why and nothing is left behind.
    OpenFailure Open(const QString &linkPath);
    // Removes the link (when it is still ours) and closes both ends.
    void Close();
    bool IsOpen() const { return master_ >= 0; }
    QString LinkPath() const { return linkPath_; }
    QString SlavePath() const { return slavePath_; }
    QString ErrorString() const { return errorString_; }

    // Watches the settings the program makes: on Linux a change raises OnSettingsChanged at
    // once (packet mode, with EXTPROC on the slave). Callers poll LineSettings() as well, for
    // a program that clears EXTPROC and for systems that tell nothing.
    void WatchSettings();
    // The rate (custom ones included), stop bits and flow control the program set. A
    // pseudo-terminal forces 8 data bits and no parity whatever is asked: those keep their
    // defaults here.
    TLineSettings LineSettings() const;

    // Appends up to maxBytes of what the program wrote to into; returns how many.
    qint64 Read(QByteArray &into, qint64 maxBytes);
    // Whether OnReadyRead is raised: off, what the program writes waits in the pseudo-terminal,
    // which then holds the program back.
    void SetReading(bool reading);

    // Gives data to the program: what it does not take now waits in our queue.
    void Write(const char *data, qint64 size);
    qint64 BytesToWrite() const { return toProgram_.size() - toProgramHead_; }

signals:
    // The program wrote bytes.
    void OnReadyRead();
    // The program took some queued bytes; pending is what still waits.
    void OnTxProgress(qint64 pending);
    // The program changed the terminal's settings.
    void OnSettingsChanged();

private:
    void FlushOutput();
    bool PlaceLink(const QString &linkPath);

    int master_ = -1;
    // Our own descriptor on the slave: it keeps the slave alive between the program's opens.
    int slaveHold_ = -1;
    QString slavePath_;
    QString linkPath_;
    QString errorString_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    // Bytes for the program from toProgramHead_ on; the allocation is kept between writes.
    QByteArray toProgram_;
    qsizetype toProgramHead_ = 0;
    // The master is in packet mode: every read starts with a status byte.
    bool packetMode_ = false;
};
