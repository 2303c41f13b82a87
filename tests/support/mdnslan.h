#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Two hosts of the test's own on one link, for mDNS that must not leave the machine: network
// namespaces A and B joined by a veth pair (nothing on the machine's own interfaces), each with
// a D-Bus system bus and an Avahi daemon of its own. Everything is removed with the object.
class MdnsLan {
public:
    enum Host { A, B };

    MdnsLan();
    ~MdnsLan();
    MdnsLan(const MdnsLan &) = delete;
    MdnsLan &operator=(const MdnsLan &) = delete;

    // Makes the namespaces and starts both hosts' daemons (bounded); empty when all is up,
    // otherwise why not (not root, a program missing, a daemon that did not start).
    QString Make();

    // The host's IPv4 address on the link, its Avahi host name (without ".local"), its network
    // namespace and its system bus (a value for DBUS_SYSTEM_BUS_ADDRESS).
    QString Address(Host host) const;
    QString HostName(Host host) const;
    QString Namespace(Host host) const;
    QString BusAddress(Host host) const;

    // Starts program in the host's namespace with the host's system bus (and environment on
    // top of this process's own). The caller owns the process; ending it ends the program.
    void
    Start(QProcess &process, Host host, const QString &program, const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) const;

    // Runs program there to its end (bounded; killed after timeoutMs).
    struct Result {
        int exitCode = -1; // -1: did not start, crashed or ran out of time
        QString out, err;
    };
    Result
    Run(Host host, const QString &program, const QStringList &arguments, int timeoutMs,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) const;

    // Ends the host's Avahi daemon, and starts it again (bounded; empty when it runs, else why
    // not), as when the daemon is restarted or installed later.
    void StopAvahi(Host host);
    QString StartAvahi(Host host);

    // What the host's Avahi daemon printed so far, for failure messages.
    QString DaemonLog(Host host) const;

private:
    struct Side;
    QString StartDaemons(Host host);
    static QString Ip(const QStringList &arguments);

    QTemporaryDir dir_;
    QString link_;
    std::unique_ptr<Side> sides_[2];
};
