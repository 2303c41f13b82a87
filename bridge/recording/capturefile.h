#pragma once

#include "rotatingfile.h"
#include "trafficsink.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// Writes every chunk relayed to a text file a person can read and a script can parse, one record
// a line, starting a new file when the next record would pass the size cap and keeping the file
// before as PATH.1. A file that cannot be written is reported once, and the capture ends there.
//
// The format (lines starting with '#' are comments):
//   2026-12-13T14:05:09.123 L>C 5 48656c6c6f
//   2026-12-13T14:05:09.124 L>C 2 dropped:nul
// local time to the millisecond, the direction (L>C: from the serial line to the client, C>L:
// from the client to the line), a byte count, then the bytes in hex, or for bytes that did not
// pass "dropped:" and why: nul (the port drops the line's NULs), slow-client (the end of the
// chunk before, for which a client that reads too slowly had no room), no-client (the chunk
// before was read from the line while no client was there).
class TCaptureFile : public QObject, public TTrafficSink {
    Q_OBJECT
public:
    static constexpr qint64 DefaultMaxBytes = 64 * 1024 * 1024;
    // Records gather in memory up to this size, or TRotatingFile::WriteDelayMs, before they are
    // written.
    static constexpr qsizetype WriteBytes = 256 * 1024;

    // report receives the one line that tells why the capture ended early.
    TCaptureFile(const QString &path, qint64 maxBytes, std::function<void(const QString &)> report,
                 QObject *parent = nullptr);
    ~TCaptureFile() override;

    // Opens the file to append to; false (after reporting why) when it cannot be opened.
    bool Open() { return file_.Open(); }
    // False once the capture ended because of a failure.
    bool Working() const { return !file_.Failed(); }
    QString Path() const { return file_.Path(); }
    // Writes what has gathered.
    void Flush() { file_.Flush(); }

    void Traffic(const TTrafficChunk &chunk) override;
    // A line "# TIME L>C break" between the records.
    void LineBreak(qint64 timeMs) override;

    // The name of a drop reason in the file.
    static QByteArray DropName(TTrafficDrop reason);

private:
    void AppendStamp(qint64 timeMs);
    void AppendRecord(const TTrafficChunk &chunk);
    // Writes record_, rotating first when it would pass the cap.
    void Store();

    TRotatingFile file_;
    QByteArray record_;
    // The formatted local time of the last second seen, which most records share.
    qint64 stampSecond_ = -1;
    QByteArray stampText_;
};
