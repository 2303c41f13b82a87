#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// A text file written in batches that is started anew beyond a size cap, keeping the one before
// as PATH.1. Its first failure is reported once, as one line, and it writes nothing after it.
class TRotatingFile : public QObject {
    Q_OBJECT
public:
    // Text gathers in memory up to writeBytes, or this long, before it is written.
    static constexpr int WriteDelayMs = 200;

    // what names the file in a report ("Capture"); header, when given, begins every file opened.
    TRotatingFile(const QString &path, qint64 maxBytes, qsizetype writeBytes, QString what,
                  std::function<void(const QString &)> report,
                  std::function<QByteArray()> header = {}, QObject *parent = nullptr);
    ~TRotatingFile() override;

    // Opens the file to append to; false (after reporting why) when it cannot be opened.
    bool Open();
    // Open, and no failure since.
    bool Working() const { return !failed_ && file_.isOpen(); }
    bool Failed() const { return failed_; }
    QString Path() const { return path_; }
    qint64 MaxBytes() const { return maxBytes_; }
    // The file's size once what has gathered is written.
    qint64 Size() const { return fileBytes_ + pending_.size(); }

    // Gathers text for the file.
    void Append(const QByteArray &text);
    // Writes what has gathered.
    void Flush();
    // Closes this file as PATH.1 and goes on in a new one.
    void Rotate();

private:
    bool OpenFile();
    void Fail(const QString &what);

    QString path_;
    qint64 maxBytes_;
    qsizetype writeBytes_;
    QString what_;
    std::function<void(const QString &)> report_;
    std::function<QByteArray()> header_;
    QFile file_;
    qint64 fileBytes_ = 0;
    QByteArray pending_;
    QTimer writeTimer_;
    bool failed_ = false;
};
