// The configuration file on any text: either bridges or errors, each error naming the file and
// a line of it, every bridge named once. Files the text names (certificates) are looked for
// where the run started: scripts/test-fuzz.sh starts it in a scratch directory.
#include "configfile.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

namespace {
QTemporaryDir *scratch = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication application(*argc, *argv);
    static QTemporaryDir dir;
    scratch = &dir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    const QString path = scratch->filePath(QStringLiteral("quaylink.conf"));
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(reinterpret_cast<const char *>(bytes), qint64(size)) == qint64(size));
    file.close();

    const TConfigFile config = ReadConfigFile(path);
    const qsizetype lines = QByteArrayView(bytes, qsizetype(size)).count('\n') + 1;
    if (!config.errors.isEmpty()) {
        FUZZ_CHECK(config.bridges.isEmpty());
        for (const QString &error : config.errors) {
            FUZZ_CHECK(error.startsWith(path + u':'));
            bool isNumber = false;
            const int line = error.section(u':', 1, 1).toInt(&isNumber);
            FUZZ_CHECK(isNumber && line >= 1 && line <= lines);
        }
        return 0;
    }
    QSet<QString> names;
    for (const TBridgeConfig &bridge : config.bridges) {
        FUZZ_CHECK(!bridge.name.isEmpty() && !names.contains(bridge.name));
        names.insert(bridge.name);
        FUZZ_CHECK(bridge.settings.tcpPort >= 1 && bridge.settings.tcpPort <= 65535);
    }
    return 0;
}
