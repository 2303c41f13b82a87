#include "headless.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include "texts.h"

#include <cstdio>

int main(int argc, char *argv[]) {
    TRunSettings settings;
    bool headless = false;
    {
        QCoreApplication parsing(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Quaylink"));
        QCoreApplication::setApplicationVersion(QStringLiteral("0.90"));
        QCommandLineParser parser;
        parser.setApplicationDescription(
            QStringLiteral("Joins one TCP client to a serial port and relays bytes both ways."));
        parser.addHelpOption();
        parser.addVersionOption();
        const QCommandLineOption headlessOption(QStringLiteral("headless"),
                                                QStringLiteral("Run without a window; implies --start."));
        const QCommandLineOption serialOption(QStringLiteral("serial"),
                                              QStringLiteral("Serial port name or device path."),
                                              QStringLiteral("NAME"));
        const QCommandLineOption tcpPortOption(QStringLiteral("tcp-port"),
                                               QStringLiteral("TCP port to listen on."),
                                               QStringLiteral("N"));
        const QCommandLineOption baudOption(QStringLiteral("baud"), QStringLiteral("Baud rate."),
                                            QStringLiteral("RATE"));
        const QCommandLineOption bindOption(QStringLiteral("bind"),
                                            QStringLiteral("Listen on this local IPv4 address only."),
                                            QStringLiteral("ADDRESS"));
        parser.addOptions({headlessOption, serialOption, tcpPortOption, baudOption, bindOption});
        parser.process(parsing);

        headless = parser.isSet(headlessOption);
        if (parser.isSet(serialOption))
            settings.serial = parser.value(serialOption);
        if (parser.isSet(tcpPortOption)) {
            bool ok = false;
            settings.tcpPort = parser.value(tcpPortOption).toDouble(&ok);
            settings.tcpPortText = parser.value(tcpPortOption);
            if (!ok) {
                std::fprintf(stderr, "quaylink: --tcp-port takes a number, not \"%s\"\n",
                             qPrintable(settings.tcpPortText));
                return 2;
            }
        }
        if (parser.isSet(baudOption)) {
            const auto rates = std::begin(texts::BaudRates);
            const auto found = std::find(rates, std::end(texts::BaudRates),
                                         parser.value(baudOption).toInt());
            if (found == std::end(texts::BaudRates)) {
                std::fprintf(stderr,
                             "quaylink: --baud must be one of 9600, 19200, 38400, 57600, 115200\n");
                return 2;
            }
            settings.baudIndex = int(found - rates);
        }
        if (parser.isSet(bindOption)) {
            settings.bindAddress = QHostAddress(parser.value(bindOption));
            if (settings.bindAddress.protocol() != QAbstractSocket::IPv4Protocol) {
                std::fprintf(stderr, "quaylink: --bind takes a local IPv4 address\n");
                return 2;
            }
        }
    }
    if (headless)
        return RunHeadless(argc, argv, settings);
    std::fprintf(stderr, "quaylink: the window is not built yet; use --headless\n");
    return 2;
}
