#pragma once

#include "bridgestatus.h"

#include <QJsonObject>

#include <QByteArray>
#include <QList>

// The bridges' figures in Prometheus's text format: counters end in _total, bytes are bytes,
// and every series carries the bridge's name as the label "bridge".
QByteArray MetricsText(const QList<TBridgeStatus> &bridges);

// The API front's clients in the same format: how many, encrypted or not, and the subscriptions
// each bridge has from them; from its status (TApiServer::StatusJson), empty without one.
QByteArray ApiMetricsText(const QJsonObject &api);
