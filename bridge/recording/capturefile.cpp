/*
 * Turns each relayed chunk or line break into one text record in record_, reusing that buffer from
 * call to call, and hands it to the rotating file. Store() rotates before a record that would push
 * a non-empty file past its cap, so a record never spans two files. Header() is given to the file
 * as the text of its first line.
 */
#include "capturefile.h"

#include <QDateTime>

#include <cstdlib>

namespace {
// The first line of every capture file: what its records hold, and the time zone of their times.
QByteArray Header() {
    // The offset is read each time Header() runs. Example: -330 minutes gives "UTC-05:30".
    const int offsetMinutes = QDateTime::currentDateTime().offsetFromUtc() / 60;
    return QStringLiteral("# Quaylink capture: local time (UTC%1%2:%3), L>C line to client or "
                          "C>L client to line, byte count, hex bytes or dropped:reason\n")
        .arg(offsetMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(std::abs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
        .arg(std::abs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'))
        .toUtf8();
}
} // namespace

TCaptureFile::TCaptureFile(const QString &path, qint64 maxBytes,
                           std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent),
      file_(path, maxBytes, WriteBytes, QStringLiteral("Capture"), std::move(report), Header) {}

TCaptureFile::~TCaptureFile() = default;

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

void TCaptureFile::AppendStamp(qint64 timeMs) {
    // Records within one second reuse the formatted date and time, so only the milliseconds are
    // added each time. Example: 1234567 ms is second 1234 plus "567".
    const qint64 second = timeMs / 1000;
    if (second != stampSecond_) {
        stampSecond_ = second;
        stampText_ = QDateTime::fromMSecsSinceEpoch(second * 1000)
                         .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."))
                         .toLatin1();
    }
    const int ms = int(timeMs % 1000);
    record_ += stampText_;
    record_ += char('0' + ms / 100);
    record_ += char('0' + ms / 10 % 10);
    record_ += char('0' + ms % 10);
}

void TCaptureFile::AppendRecord(const TTrafficChunk &chunk) {
    // Keeps record_'s allocation for the next record.
    record_.resize(0);
    AppendStamp(chunk.timeMs);
    record_ += chunk.direction == TTrafficDirection::LineToClient ? " L>C " : " C>L ";
    if (chunk.drop != TTrafficDrop::None) {
        record_ += QByteArray::number(chunk.droppedBytes) + " dropped:" + DropName(chunk.drop);
    } else {
        record_ += QByteArray::number(chunk.bytes.size());
        record_ += ' ';
        static constexpr char digits[] = "0123456789abcdef";
        const qsizetype at = record_.size();
        // Sized once for two hex digits per byte, then filled through a pointer; byte 0x4f becomes
        // "4f".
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
    if (!file_.Working())
        return;
    AppendRecord(chunk);
    Store();
}

void TCaptureFile::LineBreak(qint64 timeMs) {
    if (!file_.Working())
        return;
    // A comment line, which readers of the records skip as they skip the header.
    record_ = "# ";
    AppendStamp(timeMs);
    record_ += " L>C break\n";
    Store();
}

void TCaptureFile::Store() {
    // A record is never split between two files; only a record larger than the cap makes a
    // file larger than it.
    if (file_.Size() + record_.size() > file_.MaxBytes() && file_.Size() > 0) {
        file_.Rotate();
        // When rotation failed, the record is dropped.
        if (!file_.Working())
            return;
    }
    file_.Append(record_);
}
