// The checks across a bridge's options: those that cannot work together, and those that do
// nothing beside the others. The command line and each section of a file ask the same ones.
#include "bridgeoptions.h"

#include <QFileInfo>

namespace {
// An option given where another setting leaves it nothing to do, and why, as the rest of the
// sentence "--OPTION does nothing ...".
struct TUselessRule {
    const char *option;
    bool (*useless)(const TBridgeSettings &settings);
    const char *why;
};

bool NoGateway(const TBridgeSettings &s) { return !s.modbusGateway; }
bool Gateway(const TBridgeSettings &s) { return s.modbusGateway; }
bool NoRs485(const TBridgeSettings &s) { return !s.rs485.Enabled(); }
bool Rs485(const TBridgeSettings &s) { return s.rs485.Enabled(); }
bool NoAnnounce(const TBridgeSettings &s) { return !s.announce.On(); }
bool NoCapture(const TBridgeSettings &s) { return s.capturePath.isEmpty(); }
bool NoConsoleLog(const TBridgeSettings &s) { return s.consoleLogPath.isEmpty(); }

const TUselessRule UselessRules[] = {
    {"modbus-timeout", NoGateway, "without --modbus-gateway"},
    {"rs485-delay", NoRs485, "without --rs485"},
    {"rts", Rs485, "with --rs485, which drives RTS itself"},
    {"announce-name", NoAnnounce, "without --announce"},
    {"announce-serial", NoAnnounce, "without --announce"},
    {"capture-max-mib", NoCapture, "without --capture"},
    {"console-log-max-mib", NoConsoleLog, "without --console-log"},
    // The gateway takes every client and every line byte in the raw bridge's place.
    {"when-busy", Gateway, "with --modbus-gateway, which serves up to 16 clients at once"},
    {"backlog", Gateway,
     "with --modbus-gateway, which gives a client only the answers to its own requests"},
    {"pack-gap", Gateway,
     "with --modbus-gateway, which ends each answer at the line's inter-frame gap itself"},
    {"pack-delimiter", Gateway,
     "with --modbus-gateway, which ends each answer at the line's inter-frame gap itself"},
    {"pack-max", Gateway,
     "with --modbus-gateway, which ends each answer at the line's inter-frame gap itself"},
    {"console-log", Gateway,
     "with --modbus-gateway, whose line speaks binary frames, not text: --capture records them"},
};
} // namespace

QString CheckBridgeSettings(const TBridgeSettings &settings) {
    if (settings.modbusGateway && settings.rfc2217)
        return QStringLiteral("--modbus-gateway cannot go with --rfc2217: the gateway's clients "
                              "speak Modbus TCP, not Telnet");
    if (!settings.capturePath.isEmpty() &&
        QFileInfo(settings.capturePath).absoluteFilePath() ==
            QFileInfo(settings.consoleLogPath).absoluteFilePath())
        return QStringLiteral("--capture and --console-log cannot write to the same file: their "
                              "lines could not be told apart");
    if (const QString error = CheckDialOut(settings); !error.isEmpty())
        return error;
    return CheckRs485(settings.rs485, settings.line);
}

QStringList UselessOptions(const TBridgeSettings &settings, const QStringList &given) {
    QStringList useless;
    for (const TUselessRule &rule : UselessRules)
        if (given.contains(QLatin1StringView(rule.option)) && rule.useless(settings))
            useless.append(QStringLiteral("--%1 does nothing %2")
                               .arg(QLatin1StringView(rule.option), QLatin1StringView(rule.why)));
    return useless + DialOutUselessOptions(settings, given);
}
