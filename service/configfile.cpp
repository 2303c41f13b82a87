#include "configfile.h"

#include "comport.h"
#include "bridgeoptions.h"
#include "tlsconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {
// Where each part of a bridge came from, for the messages of the checks across sections.
struct TSection {
    TBridgeConfig bridge;
    int line = 0;
    QHash<QString, int> keyLines;
    // Keys whose values were taken; only they take part in the checks across sections.
    QSet<QString> taken;
};

// The device a serial name stands for once links are followed, so that two spellings of one
// adapter (ttyUSB0, /dev/ttyUSB0, a /dev/serial/by-id link) compare equal. A device that is
// absent now is compared by its path.
QString ResolvedDevice(const QString &name) {
    const QString path = TComPort::DevicePath(name);
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Two listeners collide on the same port when their addresses are equal or one takes them all.
bool SameListener(const TBridgeSettings &a, const TBridgeSettings &b) {
    const QHostAddress any(QHostAddress::AnyIPv4);
    return a.tcpPort == b.tcpPort &&
           (a.bindAddress == b.bindAddress || a.bindAddress == any || b.bindAddress == any);
}

QString Unquoted(const QString &value) {
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}

// The line without its trailing comment: whitespace followed by # or ; starts one, outside
// double quotes, so that "/dev/ttyUSB0   # my adapter" names the device and not the remark.
QString WithoutTrailingComment(const QString &line) {
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == u'"')
            quoted = !quoted;
        else if (!quoted && (c == u'#' || c == u';') && i > 0 && line[i - 1].isSpace())
            return line.first(i);
    }
    return line;
}

// Reads one file; its errors are collected in `errors`, each with the file and the line.
class TConfigReader {
public:
    explicit TConfigReader(const QString &path) : path_(path) {}

    TConfigFile Read() {
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly)) {
            errors_ << QStringLiteral("%1: cannot be read (%2)").arg(path_, file.errorString());
            return {{}, errors_, {}, {}};
        }
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            ReadLine(int(i) + 1, WithoutTrailingComment(lines[i]).trimmed());
        FinishSection();
        CheckAcrossSections();
        if (!errors_.isEmpty())
            return {{}, errors_, {}, {}};
        TConfigFile config;
        for (const TSection &section : sections_)
            config.bridges.append(section.bridge);
        config.warnings = warnings_;
        config.api = api_;
        return config;
    }

private:
    void Error(int line, const QString &text) {
        errors_ << QStringLiteral("%1:%2: %3").arg(path_).arg(line).arg(text);
    }
    // An error about a key of the section being read, or of one read before.
    void KeyError(const TSection &section, const QString &key, const QString &text) {
        Error(section.keyLines.value(key, section.line),
              QStringLiteral("[%1] %2 %3").arg(section.bridge.name, key, text));
    }

    void ReadLine(int line, const QString &text) {
        if (text.isEmpty() || text.startsWith(u'#') || text.startsWith(u';'))
            return;
        if (text.startsWith(u'[')) {
            FinishSection();
            // Until it proves good, the keys that follow belong to a header already reported.
            inBadSection_ = true;
            if (!text.endsWith(u']')) {
                Error(line, QStringLiteral("\"%1\" lacks its closing ]").arg(text));
                return;
            }
            const QString name = text.mid(1, text.size() - 2).trimmed();
            if (name.isEmpty()) {
                Error(line, QStringLiteral("a section needs a name: \"%1\"").arg(text));
                return;
            }
            if (const int first = sectionLines_.value(name); first > 0) {
                Error(
                    line,
                    QStringLiteral("[%1] is given twice (first at line %2)").arg(name).arg(first));
                return;
            }
            sectionLines_.insert(name, line);
            inBadSection_ = false;
            current_.emplace();
            current_->bridge.name = name;
            current_->line = line;
            return;
        }
        const qsizetype equals = text.indexOf(u'=');
        if (equals < 0) {
            Error(line,
                  QStringLiteral("\"%1\" is neither a [section] nor a key = value line").arg(text));
            return;
        }
        const QString key = text.first(equals).trimmed();
        const QString value = Unquoted(text.mid(equals + 1).trimmed());
        if (!current_) {
            // A bad section header was reported already; its keys would only repeat it.
            if (inBadSection_)
                return;
            if (sections_.isEmpty() && sectionLines_.isEmpty() && ApiSettingNames().contains(key))
                ApplyGlobalKey(line, key, value);
            else
                Error(line, QStringLiteral("%1 is outside any [section]; a section names a bridge "
                                           "(before the first one only the API's keys: %2)")
                                .arg(key, ApiSettingNames().join(QStringLiteral(", "))));
            return;
        }
        ApplyKey(line, key, value);
    }

    void ApplyGlobalKey(int line, const QString &key, const QString &value) {
        if (const int first = globalLines_.value(key); first > 0) {
            Error(line, QStringLiteral("%1 is given twice (first at line %2)").arg(key).arg(first));
            return;
        }
        globalLines_.insert(key, line);
        if (const QString error = ApplyApiSetting(api_, key, value); !error.isEmpty())
            Error(line, QStringLiteral("%1 %2").arg(key, error));
    }

    void ApplyKey(int line, const QString &key, const QString &value) {
        TSection &section = *current_;
        const QString &name = section.bridge.name;
        const TOption *option = FindBridgeOption(key);
        if (!option) {
            Error(line, QStringLiteral("[%1] unknown key \"%2\"").arg(name, key));
            return;
        }
        if (const int first = section.keyLines.value(key); first > 0) {
            Error(line, QStringLiteral("[%1] %2 is given twice (first at line %3)")
                            .arg(name, key)
                            .arg(first));
            return;
        }
        section.keyLines.insert(key, line);
        QString error;
        if (option->IsSwitch()) {
            if (const std::optional<bool> on = ParseSwitch(value))
                error = option->apply(section.bridge.settings,
                                      *on ? QStringLiteral("true") : QStringLiteral("false"));
            else
                error = SwitchError(value);
        } else if (value.isEmpty()) {
            error = QStringLiteral("has no value");
        } else {
            error = option->apply(section.bridge.settings, value);
        }
        if (!error.isEmpty())
            Error(line, QStringLiteral("[%1] %2 %3").arg(name, key, error));
        else
            section.taken.insert(key);
    }

    void FinishSection() {
        if (!current_)
            return;
        for (const QString &key : {QStringLiteral("serial"), QStringLiteral("tcp-port")})
            // A bridge that connects out listens on no port.
            if (!current_->keyLines.contains(key) &&
                !(key == u"tcp-port" && current_->bridge.settings.dialOut.On()))
                KeyError(*current_, key, QStringLiteral("is missing"));
        // The command line's sentences name options; here they are keys.
        const auto asKeys = [](QString text) { return text.remove(QStringLiteral("--")); };
        const TBridgeConfig &bridge = current_->bridge;
        // Options that cannot go together are said first: the files' check would only report
        // what follows from them.
        if (const QString error = CheckBridgeSettings(bridge.settings); !error.isEmpty())
            Error(current_->line, QStringLiteral("[%1] %2").arg(bridge.name, asKeys(error)));
        else
            CheckTlsFiles(*current_);
        for (const QString &warning : UselessOptions(bridge.settings, current_->keyLines.keys()))
            warnings_ << QStringLiteral("%1: [%2] %3").arg(path_, bridge.name, asKeys(warning));
        sections_.append(std::move(*current_));
        current_.reset();
    }

    // Certificate and key are read now, as a single headless bridge reads them before it
    // starts, so that a mistake in them refuses the file rather than leaving a bridge stopped.
    void CheckTlsFiles(const TSection &section) {
        const TAccessSettings &access = section.bridge.settings.access;
        if (!access.TlsOn())
            return;
        const TTlsLoad tls =
            LoadTlsConfiguration({access.tlsCert, access.tlsKey, access.tlsClientCa});
        if (tls.configuration)
            return;
        int line = section.line;
        for (const QString &key : {QStringLiteral("tls-cert"), QStringLiteral("tls-key"),
                                  QStringLiteral("tls-client-ca")})
            if (const int at = section.keyLines.value(key); at > 0) {
                line = at;
                break;
            }
        Error(line, QStringLiteral("[%1] TLS: %2").arg(section.bridge.name, tls.error));
    }

    // A file written by two recorders would interleave their lines with nothing to tell whose
    // each is: every capture and console log file belongs to one bridge.
    void CheckRecordingFiles() {
        struct TRecorder {
            const TSection *section;
            QString key;
        };
        QHash<QString, TRecorder> files;
        for (const TSection &section : sections_) {
            const TBridgeSettings &settings = section.bridge.settings;
            for (const auto &[key, path] :
                 {std::pair{QStringLiteral("capture"), settings.capturePath},
                  std::pair{QStringLiteral("console-log"), settings.consoleLogPath}}) {
                if (!section.taken.contains(key))
                    continue;
                const QString file = QFileInfo(path).absoluteFilePath();
                const QString resolved = QFileInfo(file).canonicalFilePath();
                const QString where = resolved.isEmpty() ? QDir::cleanPath(file) : resolved;
                const auto earlier = files.constFind(where);
                // One bridge's two recorders on one file are refused with its settings.
                if (earlier != files.constEnd() && earlier->section != &section) {
                    KeyError(section, key,
                             QStringLiteral("%1 is the %2 file of [%3] already: each bridge "
                                            "records to a file of its own")
                                 .arg(path, earlier->key, earlier->section->bridge.name));
                    continue;
                }
                files.insert(where, {&section, key});
            }
        }
    }

    // The API's keys against each other and against the sections.
    void CheckApi() {
        const int apiLine = globalLines_.value(QStringLiteral("api"), 1);
        if (const QString error = CheckApiSettings(api_); !error.isEmpty())
            Error(apiLine, QString(error).remove(QStringLiteral("--")));
        const TSection *zwave = nullptr;
        for (const TSection &section : sections_) {
            const TBridgeSettings &settings = section.bridge.settings;
            if (settings.apiProxy == TApiProxyKind::None)
                continue;
            if (!api_.enabled)
                warnings_ << QStringLiteral("%1: [%2] api-proxy does nothing without the global "
                                            "key api = yes")
                                 .arg(path_, section.bridge.name);
            if (settings.apiProxy == TApiProxyKind::ZWave && zwave)
                KeyError(section, QStringLiteral("api-proxy"),
                         QStringLiteral("zwave is taken by [%1]: the API has one Z-Wave proxy")
                             .arg(zwave->bridge.name));
            else if (settings.apiProxy == TApiProxyKind::ZWave)
                zwave = &section;
        }
        if (!api_.enabled)
            return;
        for (const TSection &section : sections_)
            if (section.bridge.settings.tcpPort == api_.port &&
                !section.bridge.settings.dialOut.On())
                KeyError(section, QStringLiteral("tcp-port"),
                         QStringLiteral("%1 is the API's port (api-port)").arg(api_.port));
    }

    void CheckAcrossSections() {
        CheckApi();
        CheckRecordingFiles();
        const QString tcpPort = QStringLiteral("tcp-port"), serial = QStringLiteral("serial");
        QHash<QString, const TSection *> devices;
        for (qsizetype i = 0; i < sections_.size(); ++i) {
            const TSection &section = sections_[i];
            const TBridgeSettings &settings = section.bridge.settings;
            for (qsizetype j = 0; j < i && section.taken.contains(tcpPort); ++j) {
                const TSection &earlier = sections_[j];
                if (earlier.taken.contains(tcpPort) &&
                    SameListener(earlier.bridge.settings, settings)) {
                    KeyError(section, tcpPort,
                             QStringLiteral("%1 is also the TCP port of [%2] on the same address")
                                 .arg(settings.tcpPort)
                                 .arg(earlier.bridge.name));
                    break;
                }
            }
            if (!section.taken.contains(serial) || settings.serial == TComPort::LoopName)
                continue;
            const QString device = ResolvedDevice(settings.serial);
            if (const TSection *earlier = devices.value(device)) {
                KeyError(section, serial,
                         QStringLiteral("%1 is the device of [%2] already (%3)")
                             .arg(settings.serial, earlier->bridge.name, device));
                continue;
            }
            devices.insert(device, &section);
        }
    }

    QString path_;
    QStringList errors_, warnings_;
    QList<TSection> sections_;
    std::optional<TSection> current_;
    QHash<QString, int> sectionLines_;
    bool inBadSection_ = false;
    // The global keys and the lines that gave them.
    TApiSettings api_;
    QHash<QString, int> globalLines_;
};
} // namespace

TConfigFile ReadConfigFile(const QString &path) { return TConfigReader(path).Read(); }
