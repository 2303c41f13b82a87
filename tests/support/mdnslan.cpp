/*
 * Builds a two-host LAN for mDNS tests: two network namespaces joined by a veth pair, each with
 * its own address, system bus and avahi-daemon. Make must succeed before anything else is used. It
 * creates the namespaces and links with the ip tool, configures each side inside its namespace,
 * then starts the daemons. Start and Run launch programs inside a side's namespace with that
 * side's bus in their environment, and StopAvahi and StartAvahi let a test restart one side's
 * responder. The destructor stops the daemons and deletes the namespaces.
 */
#include "mdnslan.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

// Per host: the namespace name, its veth end, its IPv4 address, its mDNS host name, and a
// directory under the temporary directory for configuration and the bus socket.
struct MdnsLan::Side {
    QString name, link, address, hostName, dir;
    QProcess bus, avahi;
    QByteArray avahiLog;
};

namespace {
// findExecutable searches only these directories, so the check finds tools in sbin whatever PATH
// holds.
const QStringList SystemPaths = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

bool WriteFile(const QString &path, const QString &text) {
    QFile file(path);
    // False when the file cannot be opened or is written short.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

// A system bus that lets its clients own and call anything: it serves one test's daemons only.
QString BusConfig(const QString &socket) {
    // %1 is the socket path, which StartDaemons waits for the bus to create.
    return QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                          "Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>system</type>\n"
                          "  <listen>unix:path=%1</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow user=\"*\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "    <allow send_destination=\"*\"/>\n"
                          "    <allow receive_sender=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n")
        .arg(socket);
}

// IPv4 on the veth only: the answers carry one address, the one the other host can reach.
QString AvahiConfig(const QString &hostName, const QString &link) {
    return QStringLiteral("[server]\n"
                          "host-name=%1\n"
                          "domain-name=local\n"
                          "use-ipv4=yes\n"
                          "use-ipv6=no\n"
                          "allow-interfaces=%2\n"
                          "enable-dbus=yes\n"
                          "[wide-area]\n"
                          "enable-wide-area=no\n"
                          "[publish]\n"
                          "publish-hinfo=no\n"
                          "publish-workstation=no\n"
                          "publish-aaaa-on-ipv4=no\n"
                          "[reflector]\n"
                          "enable-reflector=no\n")
        .arg(hostName, link);
}
} // namespace

MdnsLan::MdnsLan() {
    const int id = int(::getpid() % 100000);
    const char tags[2] = {'a', 'b'};
    for (int i = 0; i < 2; ++i) {
        sides_[i] = std::make_unique<Side>();
        Side &side = *sides_[i];
        side.name = QStringLiteral("qlmdns%1%2").arg(id).arg(tags[i]);
        side.link = QStringLiteral("qlm%1%2").arg(id).arg(tags[i]);
        side.address = QStringLiteral("10.214.%1.%2").arg(id % 250).arg(i + 1);
        side.hostName = QStringLiteral("quaylink-test-%1%2").arg(id).arg(tags[i]);
        side.dir = dir_.filePath(QString(QChar(tags[i])));
        // Merged channels let StartAvahi and DaemonLog read the daemon's standard output and error
        // as one log.
        side.avahi.setProcessChannelMode(QProcess::MergedChannels);
    }
}

MdnsLan::~MdnsLan() {
    for (auto &side : sides_) {
        // Avahi stops before the bus it is connected to.
        for (QProcess *process : {&side->avahi, &side->bus}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
    // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    for (auto &side : sides_)
        Ip({"netns", "del", side->name});
}

// An empty result means both hosts are ready. Otherwise it is the first failure's reason, and
// whatever was made so far is left for the destructor.
QString MdnsLan::Make() {
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces");
    for (const char *program : {"ip", "dbus-daemon", "avahi-daemon"}) {
        if (QStandardPaths::findExecutable(program, SystemPaths).isEmpty())
            return QStringLiteral("needs %1 (scripts/deps.sh installs it)").arg(program);
    }
    if (!dir_.isValid())
        return QStringLiteral("no temporary directory");
    Side &a = *sides_[A], &b = *sides_[B];
    // The veth pair is made in the caller's namespace, and each end is then moved into its host's
    // namespace.
    const QList<QStringList> steps = {
        {"netns", "add", a.name},
        {"netns", "add", b.name},
        {"link", "add", a.link, "type", "veth", "peer", "name", b.link},
        {"link", "set", a.link, "netns", a.name},
        {"link", "set", b.link, "netns", b.name},
    };
    for (const QStringList &step : steps) {
        if (const QString failure = Ip(step); !failure.isEmpty())
            return failure;
        // IPv4 alone: zigbee-herdsman takes a responder's first address, and an IPv6 link-local
        // one gives it a path it cannot use (tcp://fe80::...:PORT).
        if (step.at(1) == "add" && step.at(0) == "netns") {
            // Each namespace gets IPv6 switched off right after it is made, before any link is
            // moved into it.
            if (const QString failure =
                    Ip({"netns", "exec", step.at(2), "sh", "-c",
                        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                        "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"});
                !failure.isEmpty())
                return failure;
        }
    }
    for (auto &side : sides_) {
        const QList<QStringList> inside = {
            {"addr", "add", side->address + "/24", "dev", side->link},
            {"link", "set", side->link, "up"},
            {"link", "set", "lo", "up"},
            // Programs that send to the mDNS group without naming an interface find it here.
            {"route", "add", "224.0.0.0/4", "dev", side->link},
        };
        for (const QStringList &step : inside) {
            // ip -n runs each step in the side's namespace, and a failing step ends Make with ip's
            // output.
            if (const QString failure = Ip(QStringList{"-n", side->name} + step);
                !failure.isEmpty())
                return failure;
        }
    }
    for (Host host : {A, B}) {
        // A starts before B, and if A fails, B's daemons are never started.
        if (const QString failure = StartDaemons(host); !failure.isEmpty())
            return failure;
    }
    return {};
}

QString MdnsLan::StartDaemons(Host host) {
    Side &side = *sides_[host];
    if (!QDir().mkpath(side.dir))
        return QStringLiteral("cannot make %1").arg(side.dir);
    const QString socket = side.dir + "/system_bus_socket";
    const QString busConfig = side.dir + "/bus.conf", avahiConfig = side.dir + "/avahi-daemon.conf";
    if (!WriteFile(busConfig, BusConfig(socket)) ||
        !WriteFile(avahiConfig, AvahiConfig(side.hostName, side.link)))
        return QStringLiteral("cannot write the daemons' configuration in %1").arg(side.dir);

    // The bus runs in the caller's namespace: its socket is a path in the file system, which
    // programs in either namespace reach.
    side.bus.start(QStringLiteral("dbus-daemon"),
                   {"--config-file=" + busConfig, "--nofork", "--nopidfile"});
    const QDeadlineTimer busDeadline(10000);
    // Polls every 20 ms for the socket, giving up early when the bus exits, and after 10 s at
    // most.
    while (!QFileInfo::exists(socket) && side.bus.state() != QProcess::NotRunning &&
           !busDeadline.hasExpired())
        QThread::msleep(20);
    // The socket file, not the process state, decides success. On failure the bus's standard error
    // is the reason.
    if (!QFileInfo::exists(socket))
        return QStringLiteral("dbus-daemon for %1 did not start: %2")
            .arg(side.name, QString::fromLocal8Bit(side.bus.readAllStandardError()));
    return StartAvahi(host);
}

void MdnsLan::StopAvahi(Host host) {
    QProcess &avahi = sides_[host]->avahi;
    if (avahi.state() == QProcess::NotRunning)
        return;
    avahi.terminate();
    if (!avahi.waitForFinished(5000)) {
        avahi.kill();
        avahi.waitForFinished(5000);
    }
}

QString MdnsLan::StartAvahi(Host host) {
    Side &side = *sides_[host];
    const QString avahiConfig = side.dir + "/avahi-daemon.conf";
    // Cleared so that a startup line from an earlier run does not count.
    side.avahiLog.clear();
    // The daemon keeps its pid file and socket in /run/avahi-daemon: each host gets a directory
    // of its own there, mounted in the namespace's own view of the file system (ip netns exec
    // gives the program one), so that two daemons do not take each other for a running one.
    const QString command =
        QStringLiteral("mkdir -p /run/avahi-daemon && mount -t tmpfs -o size=1m quaylink-test "
                       "/run/avahi-daemon && exec avahi-daemon -f '%1' --no-drop-root --no-chroot "
                       "--no-rlimits --no-proc-title")
            .arg(avahiConfig);
    // Started through Start, so the daemon runs inside the namespace with this side's bus address.
    Start(side.avahi, host, QStringLiteral("sh"), {"-c", command});
    const QDeadlineTimer deadline(15000);
    // Reads in 100 ms slices until the startup line appears, the shell or daemon exits, or 15 s
    // pass.
    while (!side.avahiLog.contains("Server startup complete") &&
           side.avahi.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        side.avahi.waitForReadyRead(100);
        side.avahiLog += side.avahi.readAll();
    }
    if (!side.avahiLog.contains("Server startup complete"))
        return QStringLiteral("avahi-daemon for %1 did not start: %2")
            .arg(side.name, QString::fromLocal8Bit(side.avahiLog));
    return {};
}

QString MdnsLan::Address(Host host) const { return sides_[host]->address; }
QString MdnsLan::HostName(Host host) const { return sides_[host]->hostName; }
QString MdnsLan::Namespace(Host host) const { return sides_[host]->name; }
QString MdnsLan::BusAddress(Host host) const {
    return "unix:path=" + sides_[host]->dir + "/system_bus_socket";
}

void MdnsLan::Start(QProcess &process, Host host, const QString &program,
                    const QStringList &arguments, const QProcessEnvironment &environment) const {
    // The caller's environment is copied and only the bus address is set, so the program joins
    // this side's bus rather than the default system bus.
    QProcessEnvironment inside = environment;
    inside.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), BusAddress(host));
    process.setProcessEnvironment(inside);
    // Returns without waiting. The process is the ip tool, which enters the namespace and then
    // runs program.
    process.start(QStringLiteral("ip"),
                  QStringList{"netns", "exec", sides_[host]->name, program} + arguments);
}

MdnsLan::Result MdnsLan::Run(Host host, const QString &program, const QStringList &arguments,
                             int timeoutMs, const QProcessEnvironment &environment) const {
    QProcess process;
    Start(process, host, program, arguments, environment);
    Result result;
    // On timeout the process is killed. exitCode is set only on a normal exit, so a kill or crash
    // leaves Result's default.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

QString MdnsLan::DaemonLog(Host host) const {
    Side &side = *sides_[host];
    // sides_ holds pointers, so this const method can still append unread output to the log.
    side.avahiLog += side.avahi.readAll();
    return QString::fromLocal8Bit(side.avahiLog);
}

QString MdnsLan::Ip(const QStringList &arguments) {
    QProcess ip;
    // Merged channels put ip's error text into the failure message.
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    // A run that does not end within 10 s, exits abnormally or exits non-zero counts as a failure.
    if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
        return "ip " + arguments.join(' ') + ": " + QString::fromLocal8Bit(ip.readAll()).trimmed();
    return {};
}
