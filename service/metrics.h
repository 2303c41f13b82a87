#pragma once

#include "bridgestatus.h"

#include <QByteArray>
#include <QList>

// The bridges' figures in Prometheus's text format: counters end in _total, bytes are bytes,
// and every series carries the bridge's name as the label "bridge".
QByteArray MetricsText(const QList<TBridgeStatus> &bridges);
