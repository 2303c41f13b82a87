#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "termiosprobe.h"

#include <functional>
#include <memory>

class QSocketNotifier;

// A pseudo-terminal standing in for a serial device: the test holds the master end and the
// program under test opens SlavePath(). Everything the program writes collects in Received().
// Linux only.
class TestPty : public QObject {
public:
    TestPty();
    // The other end instead: opens the terminal at terminalPath raw, as a program would open a
    // serial port, and reads and writes it like the line above.
    explicit TestPty(const QString &terminalPath);
    ~TestPty() override;

    bool IsOpen() const { return master_ >= 0; }
    QString SlavePath() const { return slavePath_; }

    // Writes all of data to the line, waiting (bounded) while the program is slow to read.
    bool Write(const QByteArray &data, int timeoutMs = 10000);
    // Writes what the line takes at once without waiting; -1 when the line is gone.
    qsizetype WriteSome(const char *data, qsizetype size);
    // Called whenever the line can take more bytes, until SetWritable(nullptr).
    void SetWritable(std::function<void()> onWritable);

    // Bytes the program wrote to the line so far.
    const QByteArray &Received() const { return received_; }
    // Hands what the program writes to sink instead of collecting it in Received().
    void SetSink(std::function<void(const char *, qsizetype)> sink) { sink_ = std::move(sink); }
    void ClearReceived() { received_.clear(); }
    // Stops or resumes reading the line, so that what the program writes backs up.
    void SetReading(bool reading);

    // The line speed the program set on the device, in baud; 0 when unknown.
    int Baud() const;
    // The device's settings as the program left them, read through a descriptor of its own.
    // A pseudo-terminal keeps the rate, CSTOPB, PARODD, CMSPAR, CRTSCTS and IXON/IXOFF, but
    // always reads 8 data bits and no parity enable.
    TermiosState Line() const { return ReadTermios(slaveHold_); }

    // Closes the master end, as when an adapter is pulled out.
    void Hangup();

private:
    void Drain();

    int master_ = -1;
    int slaveHold_ = -1;
    QString slavePath_;
    QByteArray received_;
    std::function<void(const char *, qsizetype)> sink_;
    std::function<void()> onWritable_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};

// A symbolic link the test points at a device, so that a device can vanish and come back under
// the same name.
class TestLink {
public:
    TestLink();
    ~TestLink();
    QString Path() const { return path_; }
    void PointAt(const QString &target);

private:
    QString dir_;
    QString path_;
};
