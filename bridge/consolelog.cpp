/*
 * Records the bytes that go from the line to the client as stamped, escaped text lines in a file.
 * Text gathers in pending_ and is written when it reaches WriteBytes, when the single-shot timer
 * fires, or before a rotation and at destruction. Once the file passes maxBytes, the next line to
 * begin renames it to path.1 and starts a new file. A failed open, write or rename sets failed_,
 * reports once through report_, and makes later calls do nothing until Open. heldCr_ and inLine_
 * carry a line across chunks, so a line cut between two chunks keeps one stamp.
 */
#include "consolelog.h"

#include <QDateTime>

#include <utility>

TConsoleLog::TConsoleLog(const QString &path, qint64 maxBytes,
                         std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent), path_(path), maxBytes_(maxBytes), report_(std::move(report)), file_(path) {
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(WriteDelayMs);
    connect(&writeTimer_, &QTimer::timeout, this, &TConsoleLog::Flush);
}

TConsoleLog::~TConsoleLog() {
    // An open line is closed first so the file ends with a newline, and then what is pending is
    // written.
    EndLine();
    Flush();
}

bool TConsoleLog::Open() {
    failed_ = false;
    return OpenFile();
}

bool TConsoleLog::OpenFile() {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        Fail(QStringLiteral("cannot open"));
        return false;
    }
    // The file is opened for appending, so the bytes already in it count toward the cap.
    fileBytes_ = file_.size();
    return true;
}

void TConsoleLog::Fail(const QString &what) {
    failed_ = true;
    // Pending text is dropped, not kept for a later try.
    pending_.clear();
    writeTimer_.stop();
    const QString reason = file_.errorString();
    file_.close();
    if (report_)
        report_(QStringLiteral("Console log: %1 %2 (%3); the relay goes on without it")
                    .arg(what, path_, reason));
}

void TConsoleLog::Flush() {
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

void TConsoleLog::Rotate() {
    Flush();
    file_.close();
    const QString previous = path_ + QStringLiteral(".1");
    // Only one earlier file is kept: an existing .1 file is removed before the rename.
    QFile::remove(previous);
    if (!QFile::rename(path_, previous)) {
        failed_ = true;
        if (report_)
            report_(QStringLiteral("Console log: cannot rename %1 to %2; the relay goes on "
                                   "without it")
                        .arg(path_, previous));
        return;
    }
    // If the reopen fails, Fail sets failed_, so BeginLine refuses every later line.
    OpenFile();
}

QByteArray TConsoleLog::Stamp(qint64 timeMs) {
    return QDateTime::fromMSecsSinceEpoch(timeMs)
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "))
               .toLatin1();
}

void TConsoleLog::EndLine() {
    if (heldCr_)
        pending_ += "\\r";
    heldCr_ = false;
    if (inLine_)
        pending_ += '\n';
    inLine_ = false;
}

void TConsoleLog::Append(const QByteArray &text) {
    pending_ += text;
    if (pending_.size() >= WriteBytes)
        Flush();
    else if (!writeTimer_.isActive())
        writeTimer_.start();
}

bool TConsoleLog::BeginLine() {
    // A new file begins only between console lines, so that each line keeps its stamp: the
    // first line that begins past the cap begins the new file.
    if (fileBytes_ + pending_.size() >= maxBytes_)
        Rotate();
    return !failed_;
}

void TConsoleLog::Mark(qint64 timeMs, const QByteArray &what) {
    if (failed_ || !file_.isOpen())
        return;
    EndLine();
    if (BeginLine())
        Append(Stamp(timeMs) + "-- " + what + " --\n");
}

void TConsoleLog::Traffic(const TTrafficChunk &chunk) {
    // Only line-to-client bytes are logged; an empty chunk leaves the line state as it is.
    if (failed_ || !file_.isOpen() || chunk.direction != TTrafficDirection::LineToClient ||
        chunk.bytes.isEmpty())
        return;
    static constexpr char digits[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(chunk.bytes.size() + 32);
    // The text built so far goes to Append before each new line begins, so that a rotation in
    // BeginLine writes the end of the previous line to the old file.
    const auto flush = [&] {
        if (!text.isEmpty())
            Append(std::exchange(text, QByteArray()));
    };
    for (const char c : chunk.bytes) {
        const uchar byte = uchar(c);
        // A CR waits for the next byte, which may come in a later chunk: before an LF it
        // disappears, and before any other byte it shows as \r.
        if (heldCr_) {
            heldCr_ = false;
            // CR LF ends a line as LF alone does.
            if (byte != '\n')
                text += "\\r";
        }
        if (byte == '\n') {
            // An LF with no line open is an empty line, which still gets its own stamp.
            if (!inLine_) {
                flush();
                if (!BeginLine())
                    return;
                text += Stamp(chunk.timeMs);
            }
            text += '\n';
            inLine_ = false;
            // The line is complete: it may go to a new file now.
            flush();
            continue;
        }
        if (!inLine_) {
            flush();
            if (!BeginLine())
                return;
            text += Stamp(chunk.timeMs);
            inLine_ = true;
        }
        // Each record stays one text line: a backslash is doubled, tab and printable ASCII stay as
        // they are, and any other byte becomes \x and two hex digits, so 0x1b becomes \x1b.
        if (byte == '\r') {
            heldCr_ = true;
        } else if (byte == '\\') {
            text += "\\\\";
        } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7f)) {
            text += char(byte);
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
    }
    flush();
}
