#pragma once

#include "apisettings.h"
#include "bridgesettings.h"

#include <QList>
#include <QString>
#include <QStringList>

// One bridge of a configuration file: its section's name and the settings its keys make.
struct TBridgeConfig {
    QString name;
    TBridgeSettings settings;

    friend bool operator==(const TBridgeConfig &, const TBridgeConfig &) = default;
};

// What a configuration file holds: its bridges in the order of their sections, or the errors
// that make the whole file unusable (then no bridge is given).
struct TConfigFile {
    QList<TBridgeConfig> bridges;
    QStringList errors;
    // Keys that do nothing beside the others: said, and the file is used all the same.
    QStringList warnings;
    // The global keys before the first section: the ESPHome native API front.
    TApiSettings api;
};

// Reads an INI file: one section per bridge, named by the section; its keys are the long options
// of the command line without dashes, read through the same option table. The keys before the
// first section are the service's own (api, api-port...), so that no section name is taken. Every error found is
// reported, each as one line naming the file, the line, the section and the key.
// Several bridges may name the echo device loop://: each has an echo device of its own.
TConfigFile ReadConfigFile(const QString &path);
