/*
 * Turns the program's arguments into run settings. Both option tables go into one
 * QCommandLineParser, and help or version is printed and ends the run. The remaining options are
 * checked in a fixed order: control command, list-ports and headless, service, HTTP, API, then the
 * bridge and client options, then the combined checks. Each rejection prints one message through
 * Fail and returns status 2 without settings. The helpers in the anonymous namespace write a good
 * value into the settings and return an empty string, or return the complaint. Warnings about
 * options that do nothing are printed but let the run go on.
 */
#include "commandline.h"

#include "helptext.h"
#include "bridgeoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {
// What is wrong with an operator's command, or an empty text.
QString ControlCommandError(const QStringList &command, bool json) {
    // The caller passes only a non-empty command. status takes any number of bridge names, which
    // RunControlCommand sends on.
    const QString &verb = command[0];
    if (verb == u"status")
        return {};
    // --json is checked right after status, so "disconnect plc --json" fails here before its
    // argument count is looked at.
    if (json)
        return QStringLiteral("--json goes with the command status");
    if (verb == u"disconnect")
        return command.size() == 2 ? QString()
                                   : QStringLiteral("disconnect takes one bridge name");
    if (verb == u"reload")
        return command.size() == 1 ? QString() : QStringLiteral("reload takes no argument");
    return QStringLiteral("unexpected argument \"%1\" (the commands are status, disconnect and "
                          "reload)")
        .arg(verb);
}

// "9100", "127.0.0.1:9100", "[::1]:9100" into settings; what is wrong with it otherwise.
QString HttpAddress(TRunSettings &settings, const QString &value) {
    const std::optional<THostPort> split = SplitHostPort(value, QStringLiteral("127.0.0.1"));
    const QHostAddress address(split ? split->host : QString());
    // Port 0 is let through here, unlike Connect, which takes 1 to 65535.
    if (!split || split->port > 65535 || address.isNull())
        return QStringLiteral("--http takes ADDRESS:PORT or PORT (an IP address, an IPv6 one in "
                              "brackets, and a TCP port from 0 to 65535), not \"%1\"")
            .arg(value);
    settings.httpAddress = address;
    settings.httpPort = int(split->port);
    return {};
}

// HOST:PORT, an IPv6 address in brackets ([::1]:8081).
QString Connect(TRunSettings &settings, const QString &value) {
    // There is no default host, and an empty host is refused below.
    const std::optional<THostPort> split = SplitHostPort(value, QString());
    // A space cannot be part of a host name or address, and the port must lie from 1 to 65535.
    if (!split || split->host.isEmpty() || split->host.contains(u' ') || split->port < 1 ||
        split->port > 65535)
        return QStringLiteral("takes HOST:PORT (a host name or address, then a TCP port from 1 "
                              "to 65535; an IPv6 address in brackets), not \"%1\"")
            .arg(value);
    settings.connectHost = split->host;
    settings.connectPort = quint16(split->port);
    return {};
}

QString Pty(TRunSettings &settings, const QString &value) {
    // Only an empty path is refused here.
    if (value.isEmpty())
        return QStringLiteral("takes the path of the link to make");
    settings.ptyPath = value;
    return {};
}

// Client mode serves a local port from a remote bridge: only the line's settings, sent over
// RFC 2217, reach anything; every other bridge option is the remote bridge's business.
QStringList ClientModeUselessOptions(const TBridgeSettings &settings, const QStringList &given) {
    static const QStringList lineOptions = {
        QStringLiteral("baud"), QStringLiteral("data-bits"), QStringLiteral("parity"),
        QStringLiteral("stop-bits"), QStringLiteral("flow"), QStringLiteral("dtr"),
        QStringLiteral("rts")};
    QStringList useless;
    for (const QString &name : given) {
        // --rfc2217 itself is never reported, since it is what carries the line options.
        if (name == u"rfc2217")
            continue;
        // Any option outside the seven line options always gets the first warning. --baud 9600
        // alone gets the second, and with --rfc2217 it gets none.
        if (!lineOptions.contains(name))
            useless.append(QStringLiteral("--%1 does nothing in client mode").arg(name));
        else if (!settings.rfc2217)
            useless.append(QStringLiteral("--%1 does nothing in client mode without --rfc2217, "
                                          "which carries it to the remote line")
                               .arg(name));
    }
    return useless;
}

int Fail(const QString &message) {
    std::fprintf(stderr, "quaylink: %s\nTry 'quaylink --help' for more information.\n",
                 qPrintable(message));
    // 2 is the exit status of every command-line error, as TCommandLine states.
    return 2;
}

QCommandLineOption ParserOption(const TOption &option) {
    QStringList names{option.name};
    // The short name goes first, as "v" before "version". An empty valueName makes a switch that
    // takes no value.
    if (!option.shortName.isEmpty())
        names.prepend(option.shortName);
    return QCommandLineOption(names, option.help, option.valueName);
}

// The help in another form, for the manual page and the guide: not listed in the help itself.
const QString HelpManName = QStringLiteral("help-man");
const QString HelpMarkdownName = QStringLiteral("help-markdown");
} // namespace

// Built once on first call and kept for the program's life; ParseCommandLine walks it beside
// BridgeOptions().
const QList<TOption> &ProgramOptions() {
    static const QList<TOption> options = {
        {TOptionGroup::Running, QStringLiteral("start"), QString(),
         QStringLiteral("Press Start once the window is shown."), nullptr},
        {TOptionGroup::Running, QStringLiteral("headless"), QString(),
         QStringLiteral("Run without a window and start at once: activity lines go to standard "
                        "output, errors to standard error; SIGINT or SIGTERM stops."),
         nullptr},
        {TOptionGroup::Running, QStringLiteral("list-ports"), QString(),
         QStringLiteral("Print the serial devices found, each with its description and its "
                        "stable links under /dev/serial, then exit."),
         nullptr},
        {TOptionGroup::Running, QStringLiteral("version"), QString(),
         QStringLiteral("Print the version, and exit."), nullptr, QStringLiteral("v")},
        {TOptionGroup::Running, QStringLiteral("help"), QString(),
         QStringLiteral("Print the options, and exit."), nullptr, QStringLiteral("h")},
        {TOptionGroup::Service, QStringLiteral("config"), QStringLiteral("FILE"),
         QStringLiteral("Run every bridge of this configuration file without a window; SIGHUP "
                        "reads it again, SIGINT or SIGTERM stops. Not taken with the bridge "
                        "options."),
         nullptr},
        {TOptionGroup::Service, QStringLiteral("control"), QStringLiteral("PATH"),
         QStringLiteral("The service's control socket, for --config and for the commands status, "
                        "disconnect and reload (default: $RUNTIME_DIRECTORY/control under "
                        "systemd, else /run/quaylink/control for root, else "
                        "$XDG_RUNTIME_DIR/quaylink/control)."),
         nullptr},
        {TOptionGroup::Service, QStringLiteral("http"), QStringLiteral("ADDRESS:PORT"),
         QStringLiteral("Serve a live status page (/), its JSON (/api/status) and Prometheus "
                        "metrics (/metrics) there; a port alone listens on 127.0.0.1. With "
                        "--config."),
         nullptr},
        {TOptionGroup::Service, QStringLiteral("http-allow"), QStringLiteral("LIST"),
         QStringLiteral("Only these addresses and networks may read --http, as --allow takes "
                        "them (default: everyone who can reach it)."),
         nullptr},
        {TOptionGroup::Service, QStringLiteral("json"), QString(),
         QStringLiteral("quaylink status: print one JSON document instead of the table."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api"), QString(),
         QStringLiteral("With --headless, serve the bridge to Home Assistant through the ESPHome "
                        "native API as --api-proxy says (the service: the global key api = yes)."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-port"), QStringLiteral("N"),
         QStringLiteral("With --api, the API's TCP port (default 6053)."), nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-bind"), QStringLiteral("ADDRESS"),
         QStringLiteral("With --api, the address the API listens on (default 0.0.0.0)."), nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-key"), QStringLiteral("BASE64"),
         QStringLiteral("With --api, the encryption key clients must know: base64 of 32 bytes "
                        "(default: the one in the state directory, made on the first start)."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-key-file"), QStringLiteral("FILE"),
         QStringLiteral("With --api, read the key from this file, which only its owner may read."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-state-dir"), QStringLiteral("DIR"),
         QStringLiteral("With --api, where a generated key is kept (default: $STATE_DIRECTORY, "
                        "else $XDG_STATE_HOME/quaylink, else ~/.local/state/quaylink)."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-name"), QStringLiteral("NAME"),
         QStringLiteral("With --api, the device's name: lower-case letters, digits and hyphens "
                        "(default: the host's name)."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-friendly-name"), QStringLiteral("TEXT"),
         QStringLiteral("With --api, the name Home Assistant shows (default: the device's name)."),
         nullptr},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-plaintext"), QString(),
         QStringLiteral("With --api, speak without encryption: anyone who can reach the port can "
                        "drive the lines."),
         nullptr},
        {TOptionGroup::Client, QStringLiteral("connect"), QStringLiteral("HOST:PORT"),
         QStringLiteral("Client mode: connect to the bridge at HOST:PORT and serve it as a local "
                        "serial port (with --pty)."),
         nullptr},
        {TOptionGroup::Client, QStringLiteral("pty"), QStringLiteral("PATH"),
         QStringLiteral("Client mode: the local serial port, a link to a pseudo-terminal made at "
                        "PATH (with --connect)."),
         nullptr},
    };
    return options;
}

TCommandLine ParseCommandLine(const QCoreApplication &app) {
    QCommandLineParser parser;
    // addOption refuses a name already added, so each name must live in only one of the two
    // tables.
    for (const QList<TOption> *table : {&ProgramOptions(), &BridgeOptions()})
        for (const TOption &option : *table)
            parser.addOption(ParserOption(option));
    parser.addOption(QCommandLineOption(HelpManName));
    parser.addOption(QCommandLineOption(HelpMarkdownName));
    // Qt's own -platform NAME, a habit of Qt users: the window's QApplication takes it from the
    // arguments; a run without a window has no use for it. Read as a word, not as the letters
    // p, l, a... of short options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QCommandLineOption platform(QStringLiteral("platform"), QString(), QStringLiteral("NAME"));
    platform.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(platform);

    // An unknown option or a missing value ends here with Qt's error text and status 2.
    if (!parser.parse(app.arguments()))
        return {std::nullopt, Fail(parser.errorText())};
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(HelpManName) ||
        parser.isSet(HelpMarkdownName)) {
        // With several help options given, --help-man wins over --help-markdown, which wins over
        // --help.
        const QString text = parser.isSet(HelpManName)        ? ManOptionsText()
                             : parser.isSet(HelpMarkdownName) ? MarkdownOptionsText()
                                                              : HelpText();
        std::fputs(text.toUtf8().constData(), stdout);
        return {std::nullopt, 0};
    }
    // Help is checked first, so --help --version prints only the help.
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return {std::nullopt, 0};
    }
    TRunSettings settings;
    const QString control = QStringLiteral("control"), json = QStringLiteral("json");
    settings.controlPath = parser.value(control);
    // An unset --control leaves controlPath empty, meaning the default socket, but an empty value
    // given on purpose is refused.
    if (parser.isSet(control) && settings.controlPath.isEmpty())
        return {std::nullopt, Fail(QStringLiteral("--control takes the path of a socket"))};
    // Any positional word makes the run a control command; "status plc" asks for bridge plc's
    // status.
    if (const QStringList command = parser.positionalArguments(); !command.isEmpty()) {
        if (const QString error = ControlCommandError(command, parser.isSet(json));
            !error.isEmpty())
            return {std::nullopt, Fail(error)};
        // A command allows only --control and --json; any other option of either table, even a
        // switch such as --start, is refused.
        for (const QList<TOption> *table : {&ProgramOptions(), &BridgeOptions()})
            for (const TOption &option : *table)
                if (option.name != control && option.name != json && parser.isSet(option.name))
                    return {std::nullopt,
                            Fail(QStringLiteral("--%1 does not go with the command %2")
                                     .arg(option.name, command[0]))};
        settings.mode = TRunSettings::Mode::Control;
        settings.command = command;
        settings.json = parser.isSet(json);
        return {settings, 0};
    }
    if (parser.isSet(json))
        return {std::nullopt, Fail(QStringLiteral("--json goes with the command status"))};
    // --list-ports wins over --headless, and --config below does not replace it either.
    if (parser.isSet(QStringLiteral("list-ports")))
        settings.mode = TRunSettings::Mode::ListPorts;
    else if (parser.isSet(QStringLiteral("headless")))
        settings.mode = TRunSettings::Mode::Headless;
    // Without a window nobody can press Start, so a headless run starts at once.
    settings.start =
        parser.isSet(QStringLiteral("start")) || settings.mode == TRunSettings::Mode::Headless;

    if (parser.isSet(QStringLiteral("config")) && settings.mode != TRunSettings::Mode::ListPorts) {
        // The file names every bridge: a bridge option here could only contradict it.
        for (const TOption &option : BridgeOptions())
            if (parser.isSet(option.name))
                return {std::nullopt, Fail(QStringLiteral("--%1 is a key of the configuration "
                                                          "file, not taken with --config")
                                               .arg(option.name))};
        // --connect and --pty are refused as well, because a service runs the file's bridges and
        // not a client.
        for (const QString &name : {QStringLiteral("connect"), QStringLiteral("pty")})
            if (parser.isSet(name))
                return {std::nullopt,
                        Fail(QStringLiteral("--%1 is for client mode, not taken with --config")
                                 .arg(name))};
        settings.mode = TRunSettings::Mode::Service;
        settings.configFile = parser.value(QStringLiteral("config"));
    }

    if (parser.isSet(QStringLiteral("http"))) {
        // The mode is settled by now, so --http without --config fails whatever else is given.
        if (settings.mode != TRunSettings::Mode::Service)
            return {std::nullopt, Fail(QStringLiteral("--http goes with --config"))};
        if (const QString error = HttpAddress(settings, parser.value(QStringLiteral("http")));
            !error.isEmpty())
            return {std::nullopt, Fail(error)};
    }
    if (parser.isSet(QStringLiteral("http-allow"))) {
        QString bad;
        // The list is parsed before --http is looked for, so a bad entry is reported even when
        // --http is missing.
        const auto networks = ParseAllowList(parser.value(QStringLiteral("http-allow")), &bad);
        if (!networks)
            return {std::nullopt,
                    Fail(QStringLiteral("--http-allow has \"%1\", which is no IPv4 or IPv6 "
                                        "address or network such as 10.0.0.7 or 192.168.1.0/24")
                             .arg(bad))};
        if (!parser.isSet(QStringLiteral("http")))
            return {std::nullopt, Fail(QStringLiteral("--http-allow goes with --http"))};
        settings.httpAllow = *networks;
    }
    for (const QString &name : ApiSettingNames()) {
        if (!parser.isSet(name))
            continue;
        // A service reads its API settings from the file, so any API option given with --config is
        // refused.
        if (settings.mode == TRunSettings::Mode::Service)
            return {std::nullopt, Fail(QStringLiteral("--%1 is a global key of the configuration "
                                                      "file (before its first section), not "
                                                      "taken with --config")
                                           .arg(name))};
        // A switch is applied as "true", and a valued option takes its last occurrence, so
        // --api-port 6053 --api-port 7000 gives 7000.
        const QString value =
            ApiSettingIsSwitch(name) ? QStringLiteral("true") : parser.values(name).constLast();
        if (const QString error = ApplyApiSetting(settings.api, name, value); !error.isEmpty())
            return {std::nullopt, Fail(QStringLiteral("--") + name + u' ' + error)};
        // The value is applied first, so a bad value is reported before a missing --api.
        if (name != u"api" && !parser.isSet(QStringLiteral("api")))
            return {std::nullopt, Fail(QStringLiteral("--%1 goes with --api").arg(name))};
    }
    if (settings.api.enabled && settings.mode != TRunSettings::Mode::Headless)
        return {std::nullopt, Fail(QStringLiteral("--api goes with --headless"))};
    // Runs once every API option is applied, so the options are judged together.
    if (const QString error = CheckApiSettings(settings.api); !error.isEmpty())
        return {std::nullopt, Fail(error)};
    // Control mode has already returned, so only Service may carry --control here.
    if (parser.isSet(control) && settings.mode != TRunSettings::Mode::Service)
        return {std::nullopt,
                Fail(QStringLiteral("--control goes with --config or a command (status, "
                                    "disconnect, reload)"))};

    // Switches are applied as "true", and valued options take their last occurrence, for every
    // mode that reaches this point.
    for (const TOption &option : BridgeOptions()) {
        if (!parser.isSet(option.name))
            continue;
        const QString value =
            option.IsSwitch() ? QStringLiteral("true") : parser.values(option.name).constLast();
        if (const QString error = option.apply(settings.bridge, value); !error.isEmpty())
            return {std::nullopt, Fail(QStringLiteral("--") + option.name + u' ' + error)};
    }
    // connect and pty share the bridge options' error prefix, so an error reads "--connect takes
    // HOST:PORT ...".
    for (const auto &[name, apply] :
         {std::pair{QStringLiteral("connect"), &Connect}, std::pair{QStringLiteral("pty"), &Pty}}) {
        if (!parser.isSet(name))
            continue;
        if (const QString error = apply(settings, parser.values(name).constLast());
            !error.isEmpty())
            return {std::nullopt, Fail(QStringLiteral("--") + name + u' ' + error)};
    }
    // Having just one of the two is an error; having neither means this is no client run.
    if (settings.connectHost.isEmpty() != settings.ptyPath.isEmpty())
        return {std::nullopt, Fail(QStringLiteral("--connect and --pty go together"))};
    // --list-ports still wins over client mode.
    if (!settings.connectHost.isEmpty() && settings.mode != TRunSettings::Mode::ListPorts)
        settings.mode = TRunSettings::Mode::Client;
    if (const QString error = CheckBridgeSettings(settings.bridge); !error.isEmpty())
        return {std::nullopt, Fail(error)};
    // Checked after CheckBridgeSettings, so bridge errors are reported first; --api has nothing to
    // serve without a proxy kind.
    if (settings.api.enabled && settings.bridge.apiProxy == TApiProxyKind::None)
        return {std::nullopt, Fail(QStringLiteral("--api needs --api-proxy: what the bridge "
                                                  "offers (serial:TYPE or zwave)"))};
    // Only options given on the command line are judged, not those left at their defaults.
    QStringList given;
    for (const TOption &option : BridgeOptions())
        if (parser.isSet(option.name))
            given.append(option.name);
    // Warnings go to standard error and never stop the run. Client mode has its own list because
    // the remote bridge handles every other setting.
    for (const QString &warning : settings.mode == TRunSettings::Mode::Client
                                      ? ClientModeUselessOptions(settings.bridge, given)
                                      : UselessOptions(settings.bridge, given))
        std::fprintf(stderr, "quaylink: %s\n", qPrintable(warning));
    // The reverse combination is only a warning: the proxy setting is kept but unused.
    if (settings.bridge.apiProxy != TApiProxyKind::None && !settings.api.enabled)
        std::fprintf(stderr, "quaylink: --api-proxy does nothing without --api\n");
    return {settings, 0};
}
