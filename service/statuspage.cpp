/*
 * Serves the service's status over HTTP on three routes: a page from the program's resources, the
 * full status as compact JSON, and Prometheus metrics that join the bridges' samples with the API
 * front's. Each request reads the service's state afresh, and Listen binds the HTTP server to a
 * listener, with an allow-list filter when one is given.
 */
#include "statuspage.h"

#include "controlserver.h"
#include "listener.h"
#include "metrics.h"
#include "service.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>

TStatusPage::TStatusPage(const TService &service, QObject *parent)
    : QObject(parent), service_(service), http_(std::make_unique<QHttpServer>()) {
    http_->route(QStringLiteral("/"), [] {
        QFile page(QStringLiteral(":/statuspage/index.html"));
        page.open(QIODevice::ReadOnly);
        return QHttpServerResponse(QByteArrayLiteral("text/html; charset=utf-8"), page.readAll());
    });
    http_->route(QStringLiteral("/api/status"), [this] {
        return QHttpServerResponse(
            QByteArrayLiteral("application/json"),
            QJsonDocument(ServiceStatusJson(service_, {}, true)).toJson(QJsonDocument::Compact));
    });
    // Status is read without history; with no API front the API part is empty and only the bridge
    // families are sent.
    http_->route(QStringLiteral("/metrics"), [this] {
        return QHttpServerResponse(QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"),
                                   MetricsText(service_.Status(false)) +
                                       ApiMetricsText(service_.Api() ? service_.Api()->StatusJson()
                                                                     : QJsonObject()));
    });
}

TStatusPage::~TStatusPage() = default;

bool TStatusPage::Listen(const QHostAddress &address, quint16 port, const QList<TNetwork> &allow) {
    auto listener = std::make_unique<TListener>();
    // With an empty allow list no filter is set.
    if (!allow.isEmpty()) {
        TAccessSettings settings;
        settings.allow = allow;
        access_.SetSettings(settings);
        listener->SetFilter([this](const QHostAddress &peer) { return access_.Allows(peer); });
    }
    // "::" takes both families, as a bridge's --bind :: does; a single IPv6 address stays one.
    const QHostAddress where =
        address == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : address;
    if (!listener->listen(where, port)) {
        // Kept for ErrorString; the listener is freed here when the function returns.
        error_ = listener->errorString();
        return false;
    }
    // Read back from the listener, so a requested port of 0 yields the port the system chose.
    port_ = listener->serverPort();
    // The HTTP server takes the listener for its own.
    http_->bind(listener.release());
    return true;
}
