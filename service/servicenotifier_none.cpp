#include "servicenotifier.h"

// Without libsystemd nobody listens: every notification is dropped and no timer runs.
TServiceNotifier::TServiceNotifier(QObject *parent) : QObject(parent) {}

void TServiceNotifier::Ready() {}
void TServiceNotifier::Reloading() {}
void TServiceNotifier::Stopping() {}
void TServiceNotifier::Status(const QString &line) { status_ = line; }
