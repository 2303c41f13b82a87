/*
 * Turns a DNS-SD group's state into the words an operator reads: GroupStatus gives a status entry
 * with a state keyword and a phrase, and GroupStateLine and RenamedLine give log lines. Both
 * announcers call these, so the bridge's and the API's announcements read alike.
 */
#include "announcewords.h"

using State = platform::TDnsSdGroup::State;

TAnnouncementStatus GroupStatus(const QString &type, const platform::TDnsSdGroup *group) {
    // A null group reads as Withdrawn with an empty name.
    const State state = group ? group->GetState() : State::Withdrawn;
    const QString name = group ? group->Name() : QString();
    // Renamed when the responder took a name other than the one asked for, such as "NAME #2" for
    // "NAME".
    const bool renamed = group && group->Name() != group->RequestedName();
    QString key, text;
    switch (state) {
    case State::Published:
        key = renamed ? QStringLiteral("renamed") : QStringLiteral("announced");
        text = (renamed ? QStringLiteral("renamed to %1") : QStringLiteral("announced as %1"))
                   .arg(name);
        break;
    case State::Registering:
        key = QStringLiteral("registering");
        text = QStringLiteral("registering %1").arg(name);
        break;
    case State::NoDaemon:
        key = QStringLiteral("no_daemon");
        text = QStringLiteral("no DNS-SD daemon");
        break;
    case State::Failed:
        key = QStringLiteral("failed");
        // A null group is always Withdrawn, so group is not null here.
        text = QStringLiteral("refused: %1").arg(group->Error());
        break;
    case State::Unavailable:
        key = QStringLiteral("unavailable");
        text = QStringLiteral("DNS-SD is not available on this build");
        break;
    case State::Withdrawn:
        key = QStringLiteral("withdrawn");
        text = QStringLiteral("not announced");
        break;
    }
    return {type, name, key, text};
}

QString GroupStateLine(const platform::TDnsSdGroup &group, const QString &type, quint16 port,
                       const QString &server) {
    switch (group.GetState()) {
    case State::Published:
        // The port is a separate arg call because it is a number. Example: "DNS-SD: announced as
        // "ttyUSB0 on host" (_iostream._tcp, port 3333)".
        return QStringLiteral("DNS-SD: announced as \"%1\" (%2, port %3)")
            .arg(group.Name(), type)
            .arg(port);
    case State::NoDaemon:
        return QStringLiteral("DNS-SD: no daemon to announce with (%1); %2 serves as usual and "
                              "is announced once Avahi runs")
            .arg(group.Error(), server);
    case State::Failed:
        return QStringLiteral("DNS-SD: the announcement of %1 was refused (%2)")
            .arg(type, group.Error());
    case State::Unavailable:
        return QStringLiteral("DNS-SD is not available on this build: nothing is announced");
    case State::Withdrawn:
    // These states give an empty line, which callers do not log.
    case State::Registering:
        break;
    }
    return {};
}

QString RenamedLine(const QString &type, const QString &taken, const QString &now) {
    return QStringLiteral("DNS-SD: the name \"%1\" is taken on the network for %2; announcing it "
                          "as \"%3\"")
        .arg(taken, type, now);
}
