#pragma once

#include "bridgesettings.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Where an option is listed: the help, the manual page and the guide show the options by group,
// in this order.
enum class TOptionGroup { Running, Line, Access, Framed, Watching, Service, Client, Console, Home, Announce, HomeAssistant };

struct TOptionGroupInfo {
    TOptionGroup group;
    QString title;
    // The guide's page of the task, under docs/guide/.
    QString page;
};
const QList<TOptionGroupInfo> &OptionGroups();

// One vocabulary for the settings of a bridge: the command line's long options and the keys of a
// configuration file are the same names, read by the same code into the same TBridgeSettings.
struct TOption {
    TOptionGroup group;
    // The long option's name without dashes, and the configuration file's key.
    QString name;
    // What the value looks like in the help ("N", "RATE"); empty for a switch, which takes no
    // value on the command line and "true" or "false" (yes/no, on/off, 1/0) in a file. Words
    // (none, auto, rts-on-send...) are taken in any case; names, paths and addresses as written.
    QString valueName;
    QString help;
    // Puts value into settings. Returns what is wrong with the value, as the rest of a sentence
    // that starts with the option's name ("takes a whole number, not \"x\""), or an empty text.
    std::function<QString(TBridgeSettings &settings, const QString &value)> apply;
    // A one-letter name beside the long one ("h"), or nothing.
    QString shortName = {};

    bool IsSwitch() const { return valueName.isEmpty(); }
};

// Every setting of a bridge, in the order the help lists them within their groups.
const QList<TOption> &BridgeOptions();
// The option of that name, or nullptr.
const TOption *FindBridgeOption(const QString &name);

// What is wrong with settings as a whole, options that cannot work together, as a sentence; an
// empty text when nothing is.
QString CheckBridgeSettings(const TBridgeSettings &settings);
// Of the options given (by name), those that do nothing beside the others, each as a sentence.
QStringList UselessOptions(const TBridgeSettings &settings, const QStringList &given);

// A switch's value in a file: true or false, or nothing when the text is neither.
std::optional<bool> ParseSwitch(const QString &text);
// What is wrong with a switch's value, as the rest of a sentence that starts with its name.
QString SwitchError(const QString &value);

// "HOST:PORT", "[IPv6]:PORT", or "PORT" alone with defaultHost: the host without brackets and
// the port as written; nothing when the port is not a whole number or an IPv6 host lacks them.
struct THostPort {
    QString host;
    uint port = 0;
};
std::optional<THostPort> SplitHostPort(const QString &value, const QString &defaultHost);
