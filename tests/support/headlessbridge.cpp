/*
 * Runs the program's executable as a child with --headless plus the test's arguments, passes its
 * standard error through, and turns its standard output into lines whenever a test asks for them.
 * WaitForLine and WaitForExit poll through QTest::qWaitFor, so the test's event loop keeps running
 * while they wait. The destructor asks the child to end, then kills it after 5 s.
 */
#include "headlessbridge.h"

#include <QTest>

#include <csignal>
#include <grp.h>
#include <unistd.h>

HeadlessBridge::HeadlessBridge(const QStringList &arguments, bool asNobody,
                               const QProcessEnvironment &environment) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setProcessEnvironment(environment);
    if (asNobody) {
        process_.setChildProcessModifier([] {
            constexpr uid_t nobody = 65534;
            // This runs in the child before exec. Groups are dropped first because after setuid
            // the process may no longer change them, and exit code 126 reports a failed drop.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(126);
        });
    }
    process_.start(Executable(), QStringList{QStringLiteral("--headless")} + arguments);
}

HeadlessBridge::~HeadlessBridge() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString HeadlessBridge::Executable() { return QStringLiteral(QUAYLINK_EXECUTABLE); }

QStringList HeadlessBridge::Lines() {
    pending_ += process_.readAllStandardOutput();
    // A partial line waits in pending_: "ab", a newline and "cd" give the line "ab" and keep "cd"
    // until its own newline arrives.
    for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
        lines_.append(QString::fromLocal8Bit(pending_.first(end)));
        pending_.remove(0, end + 1);
    }
    return lines_;
}

bool HeadlessBridge::WaitForLine(const QString &prefix, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            const QStringList lines = Lines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString &line) { return line.startsWith(prefix); });
        },
        timeoutMs);
}

int HeadlessBridge::WaitForExit(int timeoutMs) {
    if (!QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs))
        return -1;
    Lines();
    // A crash also gives -1.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}
