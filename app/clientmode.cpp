/*
 * Builds a client bridge from the run settings and sends its activity lines to PrintLine. SIGINT
 * or SIGTERM stops it and quits the event loop.
 */
#include "clientmode.h"

#include "clientbridge.h"
#include "reporting.h"
#include "signalwatch.h"

#include <QCoreApplication>

#include <cstdio>

int RunClient(const TRunSettings &settings) {
    TClientBridge::TSettings clientSettings;
    clientSettings.host = settings.connectHost;
    clientSettings.port = settings.connectPort;
    clientSettings.linkPath = settings.ptyPath;
    clientSettings.rfc2217 = settings.bridge.rfc2217;
    clientSettings.line = settings.bridge.line;
    TClientBridge client(clientSettings);
    client.lineSink = PrintLine;
    const bool caught = CatchStopSignals(&client, [&] {
        client.Stop();
        QCoreApplication::quit();
    });
    // A client that no signal could stop cleanly is never started.
    if (!caught)
        return 1;
    if (!client.Start()) {
        std::fprintf(stderr, "quaylink: %s\n", qPrintable(client.ErrorString()));
        // A refused path exits 2 and any other start error exits 1.
        return client.PathRefused() ? 2 : 1;
    }
    return QCoreApplication::exec();
}
