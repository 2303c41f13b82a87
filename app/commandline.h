#pragma once

#include "linesettings.h"
#include "accesspolicy.h"
#include "packer.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

class QCoreApplication;

// The settings a run starts with: the window's design values unless the command line says
// otherwise.
struct TRunSettings {
    enum class Mode { Window, Headless, ListPorts, Service, Client, Control };
    Mode mode = Mode::Window;
    QString serial = QStringLiteral("COM1");
    qint32 tcpPort = 8081;
    // The rate's item in the window's five-rate list, -1 for another rate; the rate itself is
    // line.baudRate.
    int baudIndex = 2;
    TLineSettings line;
    // NUL bytes from the line are passed on and counted rather than dropped.
    bool keepNul = false;
    QHostAddress bindAddress{QHostAddress::AnyIPv4};
    // Telnet with RFC 2217 instead of raw bytes.
    bool rfc2217 = false;
    // Modbus TCP clients served from a Modbus RTU line, with this answer timeout.
    bool modbusGateway = false;
    int modbusTimeoutMs = 1000;
    TAccessSettings access;
    // Press Start as soon as the window is shown; always so without a window.
    bool start = false;
    // The configuration file of a run of several bridges (Mode::Service).
    QString configFile;
    // The service's control socket (Mode::Service and Mode::Control); empty for the default.
    QString controlPath;
    // Mode::Control: the operator's command and its arguments ("status", "plc"), and whether
    // the status is wanted as JSON.
    QStringList command;
    bool json = false;
    // Mode::Service: the status page's address and port (port -1: none), and who may read it
    // (empty: everyone who can reach it).
    QHostAddress httpAddress{QHostAddress::LocalHost};
    int httpPort = -1;
    QList<TNetwork> httpAllow;

    // Two bridges with equal settings are the same bridge: a reload keeps it running.
    friend bool operator==(const TRunSettings &, const TRunSettings &) = default;
    // Every relayed chunk goes to this file when it is set, rotated at the cap.
    QString capturePath;
    qint64 captureMaxMib = 64;
    // How the line's bytes are packed into pieces for the client; no rule: not at all.
    TPackSettings pack;
    // A client or observer silent both ways this long is ended; 0: never.
    qint64 idleTimeoutSeconds = 0;
    // Client mode: the remote bridge to connect to, and where the local port's link goes.
    QString connectHost;
    quint16 connectPort = 0;
    QString ptyPath;
};

// Reads the command line of app. Prints help, the version or an error itself; then returns the
// exit status to end with (0 after help or version, 2 after an error) instead of settings.
struct TCommandLine {
    std::optional<TRunSettings> settings;
    int exitStatus = 0;
};
TCommandLine ParseCommandLine(const QCoreApplication &app);

struct TOption;
// The options that are no bridge setting (and so no key of a configuration file): how the program
// runs, help and version. Their rows have no apply.
const QList<TOption> &ProgramOptions();
