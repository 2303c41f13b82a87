#pragma once

#include "accesspolicy.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

class QHttpServer;
class TService;

// The service's web side (--http): the live status page at /, its JSON at /api/status and the
// Prometheus metrics at /metrics. Everything it serves is built into the program; it answers
// only peers the allow-list admits, and changes nothing.
class TStatusPage : public QObject {
    Q_OBJECT
public:
    explicit TStatusPage(const TService &service, QObject *parent = nullptr);
    ~TStatusPage() override;

    // Listens at address and port (port 0: any free one), for the peers of allow (empty:
    // everyone). False with the reason in ErrorString().
    bool Listen(const QHostAddress &address, quint16 port, const QList<TNetwork> &allow);
    quint16 Port() const { return port_; }
    QString ErrorString() const { return error_; }

private:
    const TService &service_;
    TAccessPolicy access_;
    std::unique_ptr<QHttpServer> http_;
    quint16 port_ = 0;
    QString error_;
};
