#pragma once

// Runs a case of the event dispatcher's contract on a thread of its own whose dispatcher is ours
// or Qt's own for Unix, and gathers what it found wrong there for the test's thread to report.
#include "eventdispatcher.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace dispatchercase {

// What a case found wrong.
struct TCheck {
    QStringList failures;
    void That(bool ok, const char *what, int line) {
        if (!ok)
            failures << QStringLiteral("line %1: %2").arg(line).arg(QLatin1String(what));
    }
    void Equal(qint64 actual, qint64 expected, const char *what, int line) {
        if (actual != expected)
            failures << QStringLiteral("line %1: %2: %3, expected %4")
                            .arg(line).arg(QLatin1String(what)).arg(actual).arg(expected);
    }
};

using Body = std::function<void(TCheck &)>;

class TCaseThread : public QThread {
public:
    TCaseThread(const QString &which, Body body) : which_(which), body_(std::move(body)) {}
    TCheck check;

protected:
    void run() override {
        const QByteArray kind = QAbstractEventDispatcher::instance()->metaObject()->className();
        const QByteArray expected = which_ == "qt" ? "QEventDispatcherUNIX" : "TEpollDispatcher";
        if (kind != expected) {
            check.failures << QStringLiteral("the thread runs %1").arg(QLatin1String(kind));
            return;
        }
        body_(check);
    }

private:
    QString which_;
    Body body_;
};

// Runs body on a thread with the row's dispatcher while beside runs on the test's thread; the
// failures found.
inline QStringList RunOn(const QString &which, const Body &body,
                  const std::function<void(QThread *)> &beside = {}) {
    TCaseThread thread(which, body);
    if (which != "qt")
        thread.setEventDispatcher(platform::NewEventDispatcher());
    thread.start();
    if (beside)
        beside(&thread);
    if (!thread.wait(30000)) {
        thread.terminate();
        thread.wait();
        return {QStringLiteral("the case did not end within 30 s")};
    }
    return thread.check.failures;
}

// One turn of the thread's loop, without waiting.
inline bool Turn(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents) {
    return QAbstractEventDispatcher::instance()->processEvents(flags);
}

// A connected pair of local sockets; Send makes the near end readable.
struct TPair {
    int fds[2] = {-1, -1};
    TPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~TPair() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int Near() const { return fds[0]; }
    void Send() { (void)!::write(fds[1], "x", 1); }
    void TakeAll() {
        char buffer[64];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {}
    }
    void CloseFar() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

// A notifier that counts its activations.
struct TCounted {
    QSocketNotifier notifier;
    int fired = 0;
    TCounted(int fd, QSocketNotifier::Type type) : notifier(fd, type) {
        QObject::connect(&notifier, &QSocketNotifier::activated, [this] { ++fired; });
    }
};

} // namespace dispatchercase

#define CHECK(cond) check.That((cond), #cond, __LINE__)
#define CHECK_EQ(actual, expected) check.Equal((actual), (expected), #actual, __LINE__)
