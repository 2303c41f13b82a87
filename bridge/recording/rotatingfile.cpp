#include "rotatingfile.h"

#include <QFileInfo>

TRotatingFile::TRotatingFile(const QString &path, qint64 maxBytes, qsizetype writeBytes,
                             QString what, std::function<void(const QString &)> report,
                             std::function<QByteArray()> header, QObject *parent)
    : QObject(parent), path_(path), maxBytes_(maxBytes), writeBytes_(writeBytes),
      what_(std::move(what)), report_(std::move(report)), header_(std::move(header)),
      file_(path) {
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(WriteDelayMs);
    connect(&writeTimer_, &QTimer::timeout, this, &TRotatingFile::Flush);
}

TRotatingFile::~TRotatingFile() { Flush(); }

bool TRotatingFile::Open() {
    failed_ = false;
    return OpenFile();
}

bool TRotatingFile::OpenFile() {
    // Appending keeps what an earlier run wrote to the same file. A device or a pipe has no end
    // to seek to (Qt would warn of it on standard error), and nothing to keep.
    const QFileInfo existing(path_);
    const QIODevice::OpenMode keep =
        existing.exists() && !existing.isFile() ? QIODevice::NotOpen : QIODevice::Append;
    if (!file_.open(QIODevice::WriteOnly | keep | QIODevice::Unbuffered)) {
        Fail(QStringLiteral("cannot open"));
        return false;
    }
    fileBytes_ = file_.size();
    // The header is written at once, so that a file that takes nothing fails at its opening.
    if (header_)
        pending_ += header_();
    Flush();
    return !failed_;
}

void TRotatingFile::Fail(const QString &what) {
    failed_ = true;
    pending_.clear();
    writeTimer_.stop();
    const QString reason = file_.errorString();
    file_.close();
    if (report_)
        report_(QStringLiteral("%1: %2 %3 (%4); the relay goes on without it")
                    .arg(what_, what, path_, reason));
}

void TRotatingFile::Append(const QByteArray &text) {
    pending_ += text;
    if (pending_.size() >= writeBytes_)
        Flush();
    else if (!writeTimer_.isActive())
        writeTimer_.start();
}

void TRotatingFile::Flush() {
    if (failed_ || pending_.isEmpty() || !file_.isOpen())
        return;
    writeTimer_.stop();
    const qint64 written = file_.write(pending_);
    if (written != pending_.size()) {
        Fail(QStringLiteral("cannot write"));
        return;
    }
    fileBytes_ += written;
    pending_.resize(0);
}

void TRotatingFile::Rotate() {
    Flush();
    file_.close();
    const QString previous = path_ + QStringLiteral(".1");
    QFile::remove(previous);
    if (!QFile::rename(path_, previous)) {
        failed_ = true;
        if (report_)
            report_(QStringLiteral("%1: cannot rename %2 to %3; the relay goes on without it")
                        .arg(what_, path_, previous));
        return;
    }
    OpenFile();
}
