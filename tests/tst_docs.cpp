// The help, the manual page and the guide against the option table: every option is in each of
// them, grouped as the table groups it, and the generated parts are what the program generates.
#include "commandline.h"
#include "bridgeoptions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {
// Root of the source tree, from a build definition; FileText and the guide directory resolve their
// relative paths against it.
const QString Source = QStringLiteral(QUAYLINK_SOURCE_DIR);
const QString Regenerate = QStringLiteral("; run scripts/docs-options.sh after changing the table");

// Runs the built program with one argument and waits up to 30 s. On a timeout, a crash or a
// non-zero exit it returns a failure text instead of the output, so the comparisons that follow
// fail and show that text.
QString ProgramOutput(const QString &argument) {
    QProcess run;
    run.start(QStringLiteral(QUAYLINK_EXE), {argument});
    if (!run.waitForFinished(30000) || run.exitStatus() != QProcess::NormalExit ||
        run.exitCode() != 0)
        return QStringLiteral("quaylink %1 failed: %2").arg(argument, run.readAllStandardError());
    return QString::fromUtf8(run.readAllStandardOutput());
}

// Gives an empty string when the file cannot be opened, so the comparisons and contains checks on
// it fail instead of crashing.
QString FileText(const QString &path) {
    QFile file(Source + u'/' + path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Every option of both tables.
QList<TOption> AllOptions() { return ProgramOptions() + BridgeOptions(); }
} // namespace

class TDocsTest : public QObject {
    Q_OBJECT
private slots:
    void helpListsEveryOptionUnderItsGroup() {
        const QString help = ProgramOutput(QStringLiteral("--help"));
        // The group headings, in the table's order, and the options between them.
        QList<qsizetype> headings;
        for (const TOptionGroupInfo &group : OptionGroups()) {
            // The title must stand on its own line and end in a colon, so the same words inside an
            // option's description are not taken as the heading.
            const qsizetype at = help.indexOf(u'\n' + group.title + QStringLiteral(":\n"));
            QVERIFY2(at >= 0, qPrintable(group.title + QStringLiteral(" is no heading of:\n") + help));
            // Headings must appear in the table's order, so the positions ascend and can be
            // indexed by group.
            QVERIFY2(headings.isEmpty() || at > headings.last(), qPrintable(group.title));
            headings.append(at);
        }
        // This end marker closes the last group: group g spans from headings[g] up to headings[g +
        // 1].
        headings.append(help.size());
        for (const TOption &option : AllOptions()) {
            // The group's value indexes both headings and OptionGroups(), so it is the group's
            // position in that list.
            const int group = int(option.group);
            // Matches a line indented by two spaces with an optional short form, then the long
            // name followed by a space or a newline. For example, "\n  -p, --port N" lists port,
            // and "--portx" does not.
            const QRegularExpression listed(QStringLiteral("\n  (-., )?--%1[ \n]")
                                                .arg(QRegularExpression::escape(option.name)));
            const QRegularExpressionMatch match = listed.match(help, headings[group]);
            QVERIFY2(match.hasMatch() && match.capturedStart() < headings[group + 1],
                     qPrintable(QStringLiteral("--") + option.name + QStringLiteral(" not under ") +
                                OptionGroups()[group].title));
        }
        // The outputs for the manual page and the guide are no options a user needs.
        QVERIFY(!help.contains(QStringLiteral("--help-man")));
        QVERIFY(!help.contains(QStringLiteral("--help-markdown")));
    }

    void manualPageHasTheTablesOptions() {
        const QString page = FileText(QStringLiteral("dist/quaylink.1"));
        const qsizetype start = page.indexOf(QStringLiteral(".SH OPTIONS\n"));
        QVERIFY2(start >= 0, "dist/quaylink.1 has no OPTIONS section");
        // The + 1 keeps the section's final newline. With no later .SH, indexOf gives -1, end
        // becomes 0 and the check below fails, so OPTIONS must not be the last section.
        const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start) + 1;
        QVERIFY(end > start);
        const QString section = page.mid(start, end - start);
        for (const TOption &option : AllOptions()) {
            // roff writes hyphens as \-, so api-port becomes \-\-api\-port.
            const QString roffName = QStringLiteral("\\-\\-") + QString(option.name).replace(u'-', QStringLiteral("\\-"));
            // The name must be followed by a newline or a space, so --api is not satisfied by
            // --api-port.
            QVERIFY2(section.contains(roffName + u'\n') || section.contains(roffName + u' '),
                     qPrintable(QStringLiteral("--") + option.name +
                                QStringLiteral(" is missing from dist/quaylink.1") + Regenerate));
        }
        // The whole section must equal the generated text character for character.
        QVERIFY2(section == ProgramOutput(QStringLiteral("--help-man")),
                 qPrintable(QStringLiteral("dist/quaylink.1's OPTIONS differ from the table") +
                            Regenerate));
    }

    void guideHasEveryOptionAndKey() {
        const QString reference = FileText(QStringLiteral("docs/guide/options.md"));
        QVERIFY2(reference == ProgramOutput(QStringLiteral("--help-markdown")),
                 qPrintable(QStringLiteral("docs/guide/options.md differs from the table") +
                            Regenerate));
        // Each bridge option must appear as a key in a table cell of the reference.
        for (const TOption &option : BridgeOptions())
            QVERIFY2(reference.contains(QStringLiteral("| `%1` |").arg(option.name)),
                     qPrintable(QStringLiteral("no configuration key ") + option.name));

        // Beyond the reference, a task page says what each option is for.
        QString pages;
        const QDir guide(Source + QStringLiteral("/docs/guide"));
        // Every other page of the guide is joined into one text to search.
        for (const QString &name : guide.entryList({QStringLiteral("*.md")}, QDir::Files))
            if (name != u"options.md")
                pages += FileText(QStringLiteral("docs/guide/") + name);
        for (const TOption &option : AllOptions())
            QVERIFY2(pages.contains(QStringLiteral("--") + option.name),
                     qPrintable(QStringLiteral("no task page of docs/guide/ explains --") +
                                option.name));
    }
};

QTEST_GUILESS_MAIN(TDocsTest)
#include "tst_docs.moc"
