#include "commandline.h"

#include "texts.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {
int Fail(const QString &message) {
    std::fprintf(stderr, "quaylink: %s\nTry 'quaylink --help' for more information.\n",
                 qPrintable(message));
    return 2;
}
} // namespace

TCommandLine ParseCommandLine(const QCoreApplication &app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Joins one TCP client to a serial port and relays raw bytes both ways.\n"
                       "Without options it opens its window with the usual defaults."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption tcpPortOption(QStringLiteral("tcp-port"),
                                           QStringLiteral("TCP port to listen on (default 8081)."),
                                           QStringLiteral("N"));
    const QCommandLineOption serialOption(
        QStringLiteral("serial"),
        QStringLiteral(
            "Serial port: COM1, a device name such as ttyUSB0, or a path (default COM1)."),
        QStringLiteral("NAME"));
    const QCommandLineOption baudOption(
        QStringLiteral("baud"),
        QStringLiteral("Baud rate: 9600, 19200, 38400, 57600 or 115200 (default 38400)."),
        QStringLiteral("RATE"));
    const QCommandLineOption startOption(QStringLiteral("start"),
                                         QStringLiteral("Press Start once the window is shown."));
    const QCommandLineOption headlessOption(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window and start at once: activity lines go to standard "
                       "output, errors to standard error; SIGINT or SIGTERM stops."));
    const QCommandLineOption bindOption(
        QStringLiteral("bind"),
        QStringLiteral("Listen on this local IPv4 address only (default: all of them)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption listPortsOption(
        QStringLiteral("list-ports"), QStringLiteral("Print the serial devices found, then exit."));
    parser.addOptions({tcpPortOption, serialOption, baudOption, startOption, headlessOption,
                       bindOption, listPortsOption});

    if (!parser.parse(app.arguments()))
        return {std::nullopt, Fail(parser.errorText())};
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return {std::nullopt, 0};
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return {std::nullopt, 0};
    }
    if (!parser.positionalArguments().isEmpty())
        return {std::nullopt, Fail(QStringLiteral("unexpected argument \"%1\"")
                                       .arg(parser.positionalArguments().first()))};

    TRunSettings settings;
    if (parser.isSet(listPortsOption))
        settings.mode = TRunSettings::Mode::ListPorts;
    else if (parser.isSet(headlessOption))
        settings.mode = TRunSettings::Mode::Headless;
    settings.start = parser.isSet(startOption) || settings.mode == TRunSettings::Mode::Headless;

    if (parser.isSet(serialOption))
        settings.serial = parser.value(serialOption);
    if (parser.isSet(tcpPortOption)) {
        // Any 32-bit value is taken, as the window's field takes it; Start rejects what is no
        // TCP port.
        bool ok = false;
        settings.tcpPort = parser.value(tcpPortOption).toInt(&ok);
        if (!ok)
            return {std::nullopt, Fail(QStringLiteral("--tcp-port takes a whole number, not \"%1\"")
                                           .arg(parser.value(tcpPortOption)))};
    }
    if (parser.isSet(baudOption)) {
        bool ok = false;
        const int rate = parser.value(baudOption).toInt(&ok);
        const auto found =
            std::find(std::begin(texts::BaudRates), std::end(texts::BaudRates), rate);
        if (!ok || found == std::end(texts::BaudRates))
            return {std::nullopt,
                    Fail(QStringLiteral("--baud must be 9600, 19200, 38400, 57600 or 115200, "
                                        "not \"%1\"")
                             .arg(parser.value(baudOption)))};
        settings.baudIndex = int(found - std::begin(texts::BaudRates));
    }
    if (parser.isSet(bindOption)) {
        const QHostAddress address(parser.value(bindOption));
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            return {std::nullopt, Fail(QStringLiteral("--bind takes an IPv4 address such as "
                                                      "127.0.0.1, not \"%1\"")
                                           .arg(parser.value(bindOption)))};
        settings.bindAddress = address;
    }
    return {settings, 0};
}
