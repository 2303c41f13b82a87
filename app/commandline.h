#pragma once

#include "apisettings.h"
#include "bridgesettings.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

class QCoreApplication;

// How the program runs, and the settings of its one bridge: the window's design values unless
// the command line says otherwise.
struct TRunSettings {
    enum class Mode { Window, Headless, ListPorts, Service, Client, Control };
    Mode mode = Mode::Window;
    TBridgeSettings bridge;
    // Mode::Headless: the ESPHome native API front, when enabled.
    TApiSettings api;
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
