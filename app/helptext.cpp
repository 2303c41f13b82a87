/*
 * Turns the two option tables into three texts: the terminal help, the manual page's roff OPTIONS
 * section and a Markdown table for the guide. All three walk OptionGroups() in order and take each
 * group's options through GroupOptions, so grouping and order match in every form. Names builds
 * the option label with a value format chosen by each caller. Wrap, Roff and MarkdownCell then
 * shape the help sentence for each medium.
 */
#include "helptext.h"

#include "commandline.h"
#include "bridgeoptions.h"

#include <QStringList>

#include <algorithm>

namespace {
// The options of a group, program options first, each in its table's order.
QList<const TOption *> GroupOptions(TOptionGroup group) {
    QList<const TOption *> found;
    for (const QList<TOption> *table : {&ProgramOptions(), &BridgeOptions()})
        for (const TOption &option : *table)
            if (option.group == group)
                found.append(&option);
    return found;
}

// Compares addresses, not names: an option is a bridge option only when the bridge table's lookup
// returns this very entry, so a program option that shares a bridge option's name is not counted
// as one.
bool IsBridgeOption(const TOption &option) { return FindBridgeOption(option.name) == &option; }

// "-h, --help", "--baud <RATE>".
QString Names(const TOption &option, const QString &valueFormat) {
    QString names = QStringLiteral("--") + option.name;
    if (!option.shortName.isEmpty())
        names.prepend(u'-' + option.shortName + QStringLiteral(", "));
    // A switch takes no value. Otherwise the format's %1 gets the value name: "baud" with "RATE"
    // and " <%1>" gives "--baud <RATE>".
    if (!option.IsSwitch())
        names += valueFormat.arg(option.valueName);
    return names;
}

// text broken into lines of at most width characters (a longer word has a line of its own).
QStringList Wrap(const QString &text, int width) {
    QStringList lines;
    QString line;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The line is flushed only when it already holds words. So a word longer than width starts
        // an empty line and stays there alone. Example with width 20: "abc defgh" (9) plus 1 plus
        // a 13-letter word is 23, so the word starts a new line.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines.append(line);
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

QString Roff(QString text) {
    // Backslashes are escaped before hyphens, because escaping a hyphen adds a backslash that
    // would otherwise be doubled. A leading dot or apostrophe would be read as a roff request, so
    // the zero-width \& goes in front.
    text.replace(u'\\', QStringLiteral("\\e")).replace(u'-', QStringLiteral("\\-"));
    if (text.startsWith(u'.') || text.startsWith(u'\''))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

// An unescaped pipe would end the table cell early.
QString MarkdownCell(QString text) { return text.replace(u'|', QStringLiteral("\\|")); }
} // namespace

QString HelpText() {
    constexpr int LineWidth = 79;
    constexpr int MaxNamesWidth = 30;
    // The label column is as wide as the longest label, but at most 30. With 30 the indent is 34
    // and help wraps at 79 - 34 = 45 characters.
    int namesWidth = 0;
    for (const TOptionGroupInfo &group : OptionGroups())
        for (const TOption *option : GroupOptions(group.group))
            namesWidth = std::max(namesWidth, int(Names(*option, QStringLiteral(" <%1>")).size()));
    namesWidth = std::min(namesWidth, MaxNamesWidth);
    const QString indent(2 + namesWidth + 2, u' ');

    QString text = QStringLiteral(
        "Usage: quaylink [options]\n"
        "       quaylink status [--json] [NAME...] | disconnect NAME | reload   (ask a service)\n"
        "Joins one TCP client to a serial port and relays raw bytes both ways.\n"
        "Without options it opens its window with the usual defaults.\n");
    for (const TOptionGroupInfo &group : OptionGroups()) {
        text += u'\n' + group.title + QStringLiteral(":\n");
        for (const TOption *option : GroupOptions(group.group)) {
            const QString names = Names(*option, QStringLiteral(" <%1>"));
            QString first = QStringLiteral("  ") + names;
            const QStringList lines = Wrap(option->help, LineWidth - int(indent.size()));
            // A label wider than the column gets a line of its own, and its help starts below at
            // the indent. A shorter label is padded to the indent, and the first help line follows
            // it on the same line.
            if (names.size() > namesWidth)
                text += first + u'\n';
            else
                first = first.leftJustified(int(indent.size()));
            for (qsizetype i = 0; i < lines.size(); ++i)
                text += (i == 0 && names.size() <= namesWidth ? first : indent) + lines[i] + u'\n';
        }
    }
    return text;
}

QString ManOptionsText() {
    QString text = QStringLiteral(".SH OPTIONS\n");
    for (const TOptionGroupInfo &group : OptionGroups()) {
        text += QStringLiteral(".SS \"%1\"\n").arg(group.title);
        for (const TOption *option : GroupOptions(group.group)) {
            text += QStringLiteral(".TP\n");
            const QString longName = Roff(QStringLiteral("--") + option->name);
            // .BR alternates bold and roman, so both names are bold and the comma is not. .BI sets
            // the long name bold and the value name italic.
            if (!option->shortName.isEmpty())
                text += QStringLiteral(".BR %1 \", \" %2\n").arg(Roff(u'-' + option->shortName),
                                                              longName);
            else if (option->IsSwitch())
                text += QStringLiteral(".B %1\n").arg(longName);
            else
                text += QStringLiteral(".BI %1 \" %2\"\n").arg(longName, Roff(option->valueName));
            text += Roff(option->help) + u'\n';
        }
    }
    return text;
}

QString MarkdownOptionsText() {
    QString text = QStringLiteral(
        "<!-- Made by scripts/docs-options.sh from the option table (quaylink --help-markdown): "
        "edit the table in app/, not this page. -->\n"
        "# Every option\n\n"
        "`quaylink --help` lists the same options, and `man quaylink` too. Every option with a "
        "key is also a setting of a configuration file ([Service](service.md)): the key is the "
        "option's name without the dashes, and a switch takes `true` or `false` there (or "
        "`yes`/`no`, `on`/`off`, `1`/`0`). Words such as `even`, `auto` or `share` are taken in "
        "any case; names, paths and addresses as written.\n");
    for (const TOptionGroupInfo &group : OptionGroups()) {
        text += QStringLiteral("\n## %1\n\nHow and when to use them: [%2](%2)\n\n"
                               "| Option | Key | What it does |\n|---|---|---|\n")
                    .arg(group.title, group.page);
        for (const TOption *option : GroupOptions(group.group))
            text += QStringLiteral("| `%1` | %2 | %3 |\n")
                        .arg(MarkdownCell(Names(*option, QStringLiteral(" %1"))),
                             IsBridgeOption(*option) ? u'`' + option->name + u'`' : QString(),
                             MarkdownCell(option->help));
    }
    return text;
}
