#include "headless.h"

#include "apikey.h"
#include "apiserver.h"
#include "bridge.h"
#include "plainformview.h"
#include "reporting.h"
#include "signalwatch.h"
#include "tlsconfig.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <memory>

int RunHeadless(const TRunSettings &settings) {
    TPlainFormView view;
    view.lineSink = PrintLine;

    // Certificate and key are checked before anything starts: a mistake there is the user's to
    // mend, not the service manager's to retry.
    const TAccessSettings &access = settings.bridge.access;
    if (access.TlsOn()) {
        const TTlsLoad tls =
            LoadTlsConfiguration({access.tlsCert, access.tlsKey, access.tlsClientCa});
        if (!tls.configuration) {
            std::fprintf(stderr, "quaylink: %s\n", qPrintable(tls.error));
            return 2;
        }
    }

    // The key too: a key file others may read, or none to be had, is the user's to mend.
    TApiKey apiKey;
    if (settings.api.enabled) {
        apiKey = ResolveApiKey(settings.api);
        if (!apiKey.error.isEmpty()) {
            std::fprintf(stderr, "quaylink: API key: %s\n", qPrintable(apiKey.error));
            return 2;
        }
    }

    view.Fill(settings.bridge);
    TBridge bridge(view);
    bridge.Apply(settings.bridge);
    // A setting to mend, as a refused option is: said with the option's own name.
    if (const QString why =
            bridge.Announcer().Refusal(settings.bridge.serial, QStringLiteral("--announce-serial"));
        !why.isEmpty()) {
        std::fprintf(stderr, "quaylink: %s\n", qPrintable(why));
        return 2;
    }
    // No rate display to refresh: the tick runs only while something needs it.
    bridge.SetTickMode(TBridge::TickMode::OnDemand);

    if (!WatchSignals(&bridge, [&] {
            if (bridge.Running())
                bridge.StartStop();
            QCoreApplication::quit();
        }))
        return 1;

    bridge.StartStop();
    if (!bridge.Running()) {
        // The activity line keeps its historical words; the reason the system gave follows.
        if (const QString why = bridge.ServerSocket1.ErrorString();
            !bridge.ServerSocket1.Active() && !why.isEmpty()) {
            const QHostAddress &address = settings.bridge.bindAddress;
            const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? u'[' + address.toString() + u']'
                                     : address.toString();
            std::fprintf(stderr, "quaylink: cannot listen on %s:%d (%s)\n", qPrintable(host),
                         settings.bridge.tcpPort, qPrintable(why));
        }
        return 1;
    }
    std::unique_ptr<TApiServer> api;
    if (settings.api.enabled) {
        api = std::make_unique<TApiServer>(settings.api, apiKey.psk, PrintLine);
        if (apiKey.generated)
            PrintLine(QStringLiteral("API: a new key was made and kept in %1").arg(apiKey.source));
        // The proxy is named after the device, as the user knows it.
        const QString name = QFileInfo(settings.bridge.serial).fileName();
        api->SetProxies({{name.isEmpty() ? settings.bridge.serial : name,
                          settings.bridge.apiProxy, &bridge}});
        if (!api->Listen()) {
            std::fprintf(stderr, "quaylink: cannot listen for the API on port %d (%s)\n",
                         int(settings.api.port), qPrintable(api->ErrorString()));
            bridge.StartStop();
            return 1;
        }
    }
    const int status = QCoreApplication::exec();
    api.reset();
    return status;
}
