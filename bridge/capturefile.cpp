/*
 * Writes a text log of relayed traffic, one line per chunk. Traffic formats a record, rotates the
 * file when that record would push it past the size cap, and batches records in memory until
 * enough bytes gather or a single-shot timer fires. Any open, write or rename failure closes the
 * file and reports once through the callback. After that, later calls do nothing until Open is
 * called again.
 */
#include "capturefile.h"

#include <QDateTime>
#include <QFileInfo>

#include <cstdlib>

TCaptureFile::TCaptureFile(const QString &path, qint64 maxBytes,
                           std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent), path_(path), maxBytes_(maxBytes), report_(std::move(report)), file_(path) {
    // The timer is single-shot and started only when idle, so the delay counts from the first
    // unwritten record of a batch, not the last.
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(WriteDelayMs);
    connect(&writeTimer_, &QTimer::timeout, this, &TCaptureFile::Flush);
}

// Writes whatever is still batched, so records gathered within the last delay reach the file.
TCaptureFile::~TCaptureFile() { Flush(); }

bool TCaptureFile::Open() {
    // Clears an earlier failure so that a new Open gives the capture another attempt.
    failed_ = false;
    return OpenFile();
}

bool TCaptureFile::OpenFile() {
    // Appending keeps what an earlier run captured to the same file. A device or a pipe has
    // no end to seek to (Qt would warn of it on standard error), and nothing to keep.
    const QFileInfo existing(path_);
    const QIODevice::OpenMode keep =
        existing.exists() && !existing.isFile() ? QIODevice::NotOpen : QIODevice::Append;
    if (!file_.open(QIODevice::WriteOnly | keep | QIODevice::Unbuffered)) {
        Fail(QStringLiteral("cannot open"));
        return false;
    }
    // Starts from the size already on disk, so appended content counts toward the cap.
    fileBytes_ = file_.size();
    // The sign is taken apart and hours and minutes come from the absolute value; for example, an
    // offset of -330 minutes formats as "-05:30".
    const int offsetMinutes = QDateTime::currentDateTime().offsetFromUtc() / 60;
    pending_ += QStringLiteral("# Quaylink capture: local time (UTC%1%2:%3), L>C line to client or "
                               "C>L client to line, byte count, hex bytes or dropped:reason\n")
                    .arg(offsetMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+"))
                    .arg(std::abs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
                    .arg(std::abs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'))
                    .toUtf8();
    // Writes the header at once; a failed write sets failed_, which the return value reports.
    Flush();
    return !failed_;
}

void TCaptureFile::Fail(const QString &what) {
    failed_ = true;
    // Batched records are discarded, not kept for a later attempt.
    pending_.clear();
    writeTimer_.stop();
    const QString reason = file_.errorString();
    file_.close();
    if (report_)
        report_(QStringLiteral("Capture: %1 %2 (%3); the relay goes on without it")
                    .arg(what, path_, reason));
}

void TCaptureFile::Flush() {
    if (failed_ || pending_.isEmpty() || !file_.isOpen())
        return;
    writeTimer_.stop();
    const qint64 written = file_.write(pending_);
    // A short write counts as a failure, and Fail discards the rest of the batch.
    if (written != pending_.size()) {
        Fail(QStringLiteral("cannot write"));
        return;
    }
    fileBytes_ += written;
    pending_.resize(0);
}

void TCaptureFile::Rotate() {
    Flush();
    file_.close();
    // Only one older file is kept: an existing .1 file is removed before the current file takes
    // its name.
    const QString previous = path_ + QStringLiteral(".1");
    QFile::remove(previous);
    if (!QFile::rename(path_, previous)) {
        // The file is already closed here, so with failed_ set every later Traffic call returns at
        // once.
        failed_ = true;
        if (report_)
            report_(QStringLiteral("Capture: cannot rename %1 to %2; the relay goes on without it")
                        .arg(path_, previous));
        return;
    }
    OpenFile();
}

QByteArray TCaptureFile::DropName(TTrafficDrop reason) {
    switch (reason) {
    case TTrafficDrop::LineNul:
        return QByteArrayLiteral("nul");
    case TTrafficDrop::SlowClient:
        return QByteArrayLiteral("slow-client");
    case TTrafficDrop::NoClient:
        return QByteArrayLiteral("no-client");
    case TTrafficDrop::None:
        break;
    }
    return {};
}

void TCaptureFile::AppendRecord(const TTrafficChunk &chunk) {
    // The date and time text is rebuilt only when the second changes; within that second only the
    // millisecond digits differ. For example, a timeMs ending in 1234 gives ms 234, written as
    // '2', '3', '4'.
    const qint64 second = chunk.timeMs / 1000;
    if (second != stampSecond_) {
        stampSecond_ = second;
        stampText_ = QDateTime::fromMSecsSinceEpoch(second * 1000)
                         .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."))
                         .toLatin1();
    }
    const int ms = int(chunk.timeMs % 1000);
    record_ = stampText_;
    record_ += char('0' + ms / 100);
    record_ += char('0' + ms / 10 % 10);
    record_ += char('0' + ms % 10);
    record_ += chunk.direction == TTrafficDirection::LineToClient ? " L>C " : " C>L ";
    if (chunk.drop != TTrafficDrop::None) {
        record_ += QByteArray::number(chunk.droppedBytes) + " dropped:" + DropName(chunk.drop);
    } else {
        record_ += QByteArray::number(chunk.bytes.size());
        record_ += ' ';
        static constexpr char digits[] = "0123456789abcdef";
        const qsizetype at = record_.size();
        // The hex is written in place after growing record_ by two characters per byte; for
        // example, bytes 0x0A 0xFF give "0aff".
        record_.resize(at + 2 * chunk.bytes.size());
        char *out = record_.data() + at;
        for (const char byte : chunk.bytes) {
            *out++ = digits[(uchar(byte) >> 4)];
            *out++ = digits[uchar(byte) & 0xf];
        }
    }
    record_ += '\n';
}

void TCaptureFile::Traffic(const TTrafficChunk &chunk) {
    if (failed_ || !file_.isOpen())
        return;
    AppendRecord(chunk);
    // A record is never split between two files; only a record larger than the cap makes a
    // file larger than it.
    if (fileBytes_ + pending_.size() + record_.size() > maxBytes_ &&
        fileBytes_ + pending_.size() > 0) {
        // For example, with a cap of 1000, 900 bytes on disk and a 150-byte record, the file
        // rotates first; a 1500-byte record into an empty file is written whole, without rotating.
        Rotate();
        if (failed_)
            return;
    }
    pending_ += record_;
    // A large batch goes out at once; a smaller one waits for the timer, which the first record of
    // the batch started.
    if (pending_.size() >= WriteBytes)
        Flush();
    else if (!writeTimer_.isActive())
        writeTimer_.start();
}
