/*
 * Writes line-to-client bytes as text lines, each stamped with the time of the chunk in which it
 * began. inLine_ and heldCr_ carry over between chunks, so a line split over chunks keeps one
 * stamp, and a CR whose LF comes in the next chunk still counts as a line end. BeginLine() is the
 * only place rotation happens, so a file always starts at a line. Mark() and the destructor close
 * an open line first.
 */
#include "consolelog.h"

#include <QDateTime>

#include <utility>

TConsoleLog::TConsoleLog(const QString &path, qint64 maxBytes,
                         std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent),
      file_(path, maxBytes, WriteBytes, QStringLiteral("Console log"), std::move(report)) {}

// Closes a line left open, so the last line ends with a newline.
TConsoleLog::~TConsoleLog() { EndLine(); }

QByteArray TConsoleLog::Stamp(qint64 timeMs) {
    return QDateTime::fromMSecsSinceEpoch(timeMs)
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "))
               .toLatin1();
}

void TConsoleLog::EndLine() {
    QByteArray end;
    if (heldCr_)
        end += "\\r";
    heldCr_ = false;
    if (inLine_)
        end += '\n';
    inLine_ = false;
    if (!end.isEmpty() && file_.Working())
        file_.Append(end);
}

void TConsoleLog::Append(const QByteArray &text) {
    file_.Append(text);
}

bool TConsoleLog::BeginLine() {
    // A new file begins only between console lines, so that each line keeps its stamp: the
    // first line that begins past the cap begins the new file.
    if (file_.Size() >= file_.MaxBytes())
        file_.Rotate();
    return file_.Working();
}

void TConsoleLog::Mark(qint64 timeMs, const QByteArray &what) {
    if (!file_.Working())
        return;
    EndLine();
    if (BeginLine())
        Append(Stamp(timeMs) + "-- " + what + " --\n");
}

void TConsoleLog::Traffic(const TTrafficChunk &chunk) {
    if (!file_.Working() || chunk.direction != TTrafficDirection::LineToClient ||
        chunk.bytes.isEmpty())
        return;
    static constexpr char digits[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(chunk.bytes.size() + 32);
    // Queued text is written before BeginLine() may rotate, so it stays in the file where its line
    // began.
    const auto flush = [&] {
        if (!text.isEmpty())
            Append(std::exchange(text, QByteArray()));
    };
    for (const char c : chunk.bytes) {
        const uchar byte = uchar(c);
        if (heldCr_) {
            heldCr_ = false;
            // CR LF ends a line as LF alone does.
            if (byte != '\n')
                text += "\\r";
        }
        if (byte == '\n') {
            // A lone LF makes an empty stamped line.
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
