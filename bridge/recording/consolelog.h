#pragma once

#include "rotatingfile.h"
#include "trafficsink.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// Writes what the line said as text a person reads with less and grep: each line of the console
// starts with the local time its first byte came, bytes that do not print are escaped (\r, \t
// stays a tab, \xHH, a backslash doubled), and the file is started anew beyond its size cap,
// keeping the one before as PATH.1. A file that cannot be written is reported once, and the log
// ends there. A new file begins with the first line that begins past the cap.
//   2026-12-13 14:05:09.123 U-Boot 2024.01 (Jan 01 2024)
//   2026-12-13 14:05:09.301 \x1b[0mHit any key to stop autoboot:  3
class TConsoleLog : public QObject, public TTrafficSink {
    Q_OBJECT
public:
    static constexpr qint64 DefaultMaxBytes = 64 * 1024 * 1024;
    // Text gathers in memory up to this size, or TRotatingFile::WriteDelayMs, before it is
    // written.
    static constexpr qsizetype WriteBytes = 64 * 1024;

    TConsoleLog(const QString &path, qint64 maxBytes, std::function<void(const QString &)> report,
                QObject *parent = nullptr);
    ~TConsoleLog() override;

    // Opens the file to append to; false (after reporting why) when it cannot be opened.
    bool Open() { return file_.Open(); }
    bool Working() const { return !file_.Failed(); }
    QString Path() const { return file_.Path(); }
    void Flush() { file_.Flush(); }

    // Takes what the line sent; everything else passes by.
    void Traffic(const TTrafficChunk &chunk) override;
    // A mark of its own line for something that happened on the line, such as a break.
    void Mark(qint64 timeMs, const QByteArray &what);
    void LineBreak(qint64 timeMs) override { Mark(timeMs, QByteArrayLiteral("break")); }

private:
    QByteArray Stamp(qint64 timeMs);
    // Ends the console line under way, if any.
    void EndLine();
    void Append(const QByteArray &text);
    // A console line begins: in a new file when this one is past its cap. False when the log
    // failed.
    bool BeginLine();

    TRotatingFile file_;
    // A console line has begun and not ended; a CR waits to see whether LF follows.
    bool inLine_ = false;
    bool heldCr_ = false;
};
