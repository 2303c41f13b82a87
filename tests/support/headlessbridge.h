#pragma once

#include <QProcess>
#include <QStringList>

// A real Quaylink run as a child process (quaylink --headless), its activity lines collected as
// it prints them. Stopped with SIGTERM when the object goes.
class HeadlessBridge {
public:
    // asNobody: the child runs as the unprivileged user "nobody" (the test must be root).
    explicit HeadlessBridge(
        const QStringList &arguments, bool asNobody = false,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    ~HeadlessBridge();

    // The lines printed so far.
    QStringList Lines();
    // Waits (bounded) for a line that starts with prefix.
    bool WaitForLine(const QString &prefix, int timeoutMs = 10000);
    // Waits (bounded) for the process to end; its exit code, or -1 when it did not end.
    int WaitForExit(int timeoutMs = 10000);

    qint64 ProcessId() const { return process_.processId(); }

    // The executable the tests run.
    static QString Executable();

private:
    QProcess process_;
    QByteArray pending_;
    QStringList lines_;
};
