#pragma once

#include "dnssd.h"

#include <QString>

// One announcement as an operator sees it: the service type, the name it carries and its state
// in a word (announced, renamed, registering, no_daemon, failed, withdrawn, unavailable) and in
// words ("announced as NAME", "renamed to NAME", "no DNS-SD daemon").
struct TAnnouncementStatus {
    QString type;
    QString name;
    QString state;
    QString text;
};

// What an operator sees of one type's group; a type not yet announced (no group) is withdrawn.
TAnnouncementStatus GroupStatus(const QString &type, const platform::TDnsSdGroup *group);

// The log line that says a type's group came to its present state (server, "the bridge" or
// "the API", serves on port), or empty for a state no line tells.
QString GroupStateLine(const platform::TDnsSdGroup &group, const QString &type, quint16 port,
                       const QString &server = QStringLiteral("the bridge"));

// The log line that says a name was taken on the network for a type and the name it goes out
// under instead.
QString RenamedLine(const QString &type, const QString &taken, const QString &now);
