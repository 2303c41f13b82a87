#pragma once

#include <QHostAddress>
#include <QString>

// The settings a run starts with, taken from the command line.
struct TRunSettings {
    QString serial = QStringLiteral("COM1");
    double tcpPort = 8081;
    QString tcpPortText = QStringLiteral("8081");
    int baudIndex = 2;
    QHostAddress bindAddress{QHostAddress::AnyIPv4};
};

// Runs the bridge without a window: Start at once, every activity line to standard output,
// a clean Stop on SIGINT or SIGTERM. Returns the exit status.
int RunHeadless(int argc, char *argv[], const TRunSettings &settings);
