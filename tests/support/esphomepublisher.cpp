// The ESPHome native API's announcement as its front will drive it, for the tests: listens on a
// TCP port (no protocol behind it) and keeps TEsphomeAnnouncer in step with the listener: on
// while it listens, withdrawn when it closes ("stop" on standard input, or SIGTERM); "start"
// listens again. Each log line goes to standard output.
//   esphomepublisher --name NAME [--friendly-name TEXT] [--port PORT] [--bind ADDRESS] [--key]
#include "esphomeannouncer.h"
#include "platform.h"
#include "signalwatch.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"name", "device name", "name"},
                       {"friendly-name", "friendly name", "text"},
                       {"port", "API port", "port", QString::number(EsphomeApiPort)},
                       {"bind", "listen address", "address", "0.0.0.0"},
                       {"key", "announce the API as encrypted"}});
    parser.process(app);

    TEsphomeFacts facts;
    facts.name = parser.value("name");
    facts.friendlyName = parser.value("friendly-name");
    facts.port = quint16(parser.value("port").toUInt());
    facts.bound = QHostAddress(parser.value("bind"));
    facts.encrypted = parser.isSet("key");
    facts.mac = platform::HostMac();

    TEsphomeAnnouncer announcer([](const QString &line) {
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    });
    QTcpServer server;
    if (!server.listen(facts.bound, facts.port)) {
        std::fprintf(stderr, "cannot listen on %s:%u: %s\n", qPrintable(facts.bound.toString()),
                     facts.port, qPrintable(server.errorString()));
        return 1;
    }
    announcer.Update(server.isListening(), facts);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        const QByteArray command = QByteArray(buffer, got > 0 ? got : 0).trimmed();
        if (got <= 0)
            input.setEnabled(false);
        else if (command == "stop")
            server.close();
        else if (command == "start")
            server.listen(facts.bound, facts.port);
        announcer.Update(server.isListening(), facts);
    });
    CatchStopSignals(&app, [&] {
        server.close();
        announcer.Update(server.isListening(), facts);
        // The daemon has the withdrawal; its goodbye goes out on its own.
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    return app.exec();
}
