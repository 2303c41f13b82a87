#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Tells the service manager how the service is doing: systemd's notification protocol where the
// program is built with libsystemd (servicenotifier_systemd.cpp), nothing elsewhere
// (servicenotifier_none.cpp). Every call is cheap and harmless when no manager listens.
class TServiceNotifier : public QObject {
public:
    // Starts the watchdog's keep-alive when the manager asks for one, and only then.
    explicit TServiceNotifier(QObject *parent = nullptr);

    // Start-up is over: every bridge that can listen listens.
    void Ready();
    // A reload begins; Ready ends it.
    void Reloading();
    void Stopping();
    // The one-line summary shown beside the service's state; sent only when it changed.
    void Status(const QString &line);
    // The keep-alive's period, or 0 when the manager asked for none.
    int WatchdogIntervalMs() const { return watchdog_.isActive() ? watchdog_.interval() : 0; }

private:
    QTimer watchdog_;
    QString status_;
};
