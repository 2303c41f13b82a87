// The systemd unit and the example configuration as installed: systemd finds nothing wrong with
// the unit and rates its sandbox OK or better, and the example is a valid file without bridges.
#include "configfile.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Runs systemd-analyze; its exit code and everything it printed.
struct Analyze {
    // Waits up to 60 s, and finished stays false on a timeout. readAll after the process ends gets
    // the merged output.
    explicit Analyze(const QStringList &arguments) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("systemd-analyze"), arguments);
        finished = process.waitForFinished(60000);
        out = QString::fromLocal8Bit(process.readAll());
    }
    QProcess process;
    bool finished = false;
    QString out;
};

// The unit with its program replaced by the one just built, which verify wants to find.
QString BuiltUnit(const QTemporaryDir &dir) {
    // Gives an empty path if the installed unit cannot be read or the copy cannot be written,
    // which the caller checks.
    QFile installed(QStringLiteral(QUAYLINK_UNIT));
    if (!installed.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(installed.readAll());
    // The program is always followed by a space on the ExecStart= and ExecReload= lines, so
    // including the space keeps the replacement to those commands.
    text.replace(QStringLiteral(QUAYLINK_UNIT_PROGRAM " "), QStringLiteral(QUAYLINK_EXE " "));
    const QString path = dir.filePath(QStringLiteral("quaylink.service"));
    QFile unit(path);
    if (!unit.open(QIODevice::WriteOnly))
        return {};
    unit.write(text.toUtf8());
    return path;
}
} // namespace

class TstServiceUnit : public QObject {
    Q_OBJECT
private slots:
    // Without systemd-analyze every test in the class is skipped, not failed.
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
            QSKIP("needs systemd-analyze: scripts/deps.sh installs it (Debian package systemd)");
    }

    void unitRunsTheInstalledProgramOnTheInstalledConfiguration() {
        QFile unit(QStringLiteral(QUAYLINK_UNIT));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(unit.readAll());
        // The newlines on both sides mean the whole line must match, not just part of a longer
        // line.
        QVERIFY2(text.contains(QStringLiteral("\nExecStart=" QUAYLINK_UNIT_PROGRAM
                                              " --config " QUAYLINK_CONFIG "\n")),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("\nExecReload=" QUAYLINK_UNIT_PROGRAM " reload\n")));
    }

    void verifyIsClean() {
        QTemporaryDir dir;
        const QString unit = BuiltUnit(dir);
        QVERIFY(!unit.isEmpty());
        const Analyze verify({QStringLiteral("verify"), unit});
        QVERIFY(verify.finished);
        // Clean means exit code 0 and no output at all, warnings included.
        QVERIFY2(verify.process.exitCode() == 0 && verify.out.trimmed().isEmpty(),
                 qPrintable(verify.out));
    }

    void securityRatesTheSandboxOkOrBetter() {
        // --offline=true rates the unit file itself, without a running systemd.
        const Analyze security({QStringLiteral("security"), QStringLiteral("--offline=true"),
                                QStringLiteral(QUAYLINK_UNIT)});
        QVERIFY(security.finished);
        const QRegularExpressionMatch level =
            QRegularExpression(QStringLiteral("Overall exposure level for quaylink\\.service: "
                                              "([0-9.]+) (\\w+)"))
                .match(security.out);
        QVERIFY2(level.hasMatch(), qPrintable(security.out));
        // Capture 2 is the rating word after the number. Only the three best ratings pass.
        QVERIFY2(QStringList({"PERFECT", "SAFE", "OK"}).contains(level.captured(2)),
                 qPrintable(security.out));
    }

    void exampleConfigurationHasNoBridgeAndNoError() {
        // The example is read by ReadConfigFile, which must report no error and no bridge.
        const TConfigFile example = ReadConfigFile(QStringLiteral(QUAYLINK_EXAMPLE_CONFIG));
        QCOMPARE(example.errors, QStringList());
        QVERIFY(example.bridges.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstServiceUnit)
#include "tst_serviceunit.moc"
