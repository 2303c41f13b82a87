#include "commandline.h"

#include "options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {
int Fail(const QString &message) {
    std::fprintf(stderr, "quaylink: %s\nTry 'quaylink --help' for more information.\n",
                 qPrintable(message));
    return 2;
}
} // namespace

TCommandLine ParseCommandLine(const QCoreApplication &app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Joins one TCP client to a serial port and relays raw bytes both ways.\n"
                       "Without options it opens its window with the usual defaults."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    QList<QCommandLineOption> bridgeOptions;
    for (const TOption &option : BridgeOptions())
        bridgeOptions.append(QCommandLineOption(option.name, option.help, option.valueName));
    parser.addOptions(bridgeOptions);
    const QCommandLineOption startOption(QStringLiteral("start"),
                                         QStringLiteral("Press Start once the window is shown."));
    const QCommandLineOption headlessOption(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window and start at once: activity lines go to standard "
                       "output, errors to standard error; SIGINT or SIGTERM stops."));
    const QCommandLineOption listPortsOption(
        QStringLiteral("list-ports"), QStringLiteral("Print the serial devices found, then exit."));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Run every bridge of this configuration file without a window; SIGHUP "
                       "reads it again, SIGINT or SIGTERM stops."),
        QStringLiteral("FILE"));
    parser.addOptions({startOption, headlessOption, listPortsOption, configOption});

    if (!parser.parse(app.arguments()))
        return {std::nullopt, Fail(parser.errorText())};
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return {std::nullopt, 0};
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return {std::nullopt, 0};
    }
    if (!parser.positionalArguments().isEmpty())
        return {std::nullopt, Fail(QStringLiteral("unexpected argument \"%1\"")
                                       .arg(parser.positionalArguments().first()))};

    TRunSettings settings;
    if (parser.isSet(listPortsOption))
        settings.mode = TRunSettings::Mode::ListPorts;
    else if (parser.isSet(headlessOption))
        settings.mode = TRunSettings::Mode::Headless;
    settings.start = parser.isSet(startOption) || settings.mode == TRunSettings::Mode::Headless;

    if (parser.isSet(configOption) && settings.mode != TRunSettings::Mode::ListPorts) {
        // The file names every bridge: a bridge option here could only contradict it.
        for (const TOption &option : BridgeOptions())
            if (parser.isSet(option.name))
                return {std::nullopt, Fail(QStringLiteral("--%1 is a key of the configuration "
                                                          "file, not taken with --config")
                                               .arg(option.name))};
        settings.mode = TRunSettings::Mode::Service;
        settings.configFile = parser.value(configOption);
    }

    for (const TOption &option : BridgeOptions()) {
        if (!parser.isSet(option.name))
            continue;
        const QString value =
            option.IsSwitch() ? QStringLiteral("true") : parser.values(option.name).constLast();
        if (const QString error = option.apply(settings, value); !error.isEmpty())
            return {std::nullopt, Fail(QStringLiteral("--") + option.name + u' ' + error)};
    }
    if (settings.connectHost.isEmpty() != settings.ptyPath.isEmpty())
        return {std::nullopt, Fail(QStringLiteral("--connect and --pty go together"))};
    if (!settings.connectHost.isEmpty() && settings.mode != TRunSettings::Mode::ListPorts)
        settings.mode = TRunSettings::Mode::Client;
    return {settings, 0};
}
