/*
 * Settles the API front's pre-shared key in one of four ways: none for a plaintext front, a key
 * given in the settings, a named key file, or the api-key file in the state directory. A key file
 * must not be open to group or others on Unix. The state-directory file is read when it exists, or
 * otherwise made from 32 bytes of OpenSSL's RAND_bytes and written readable by its owner alone.
 * Failures come back as text in TApiKey::error, with psk left empty.
 */
#include "apikey.h"

#include "apichannel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/rand.h>

namespace {
// Every group and other bit; any one of them set makes ReadKeyFile refuse the file.
constexpr QFileDevice::Permissions OthersMayTouch =
    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// "644": the owner's, the group's and the others' bits as ls -l's octal.
QString ModeText(QFileDevice::Permissions permissions) {
    // Qt keeps owner bits at 0x1000 to 0x4000, group bits at 0x10 to 0x40 and other bits at 0x1 to
    // 0x4, so each shift takes one class's three bits: ReadOwner|WriteOwner|ReadGroup|ReadOther
    // gives 6, 4, 4, that is "644".
    const int bits = int(permissions);
    return QStringLiteral("%1%2%3").arg((bits >> 12) & 7).arg((bits >> 4) & 7).arg(bits & 7);
}

// Reads a key file that only its owner may read; the key, or the error in result.
void ReadKeyFile(const QString &path, TApiKey &result) {
    result.source = path;
    const QFileInfo info(path);
#if defined(Q_OS_UNIX)
    // Checked before opening, so a key open to others is refused even when it would parse; a
    // missing file falls through to the open error.
    if (info.exists() && (info.permissions() & OthersMayTouch)) {
        result.error = QStringLiteral("%1 may be read or written by others than its owner (mode "
                                      "%2): chmod 600 it, the key is a secret")
                           .arg(path, ModeText(info.permissions()));
        return;
    }
#endif
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("%1 cannot be read (%2)").arg(path, file.errorString());
        return;
    }
    // At most 4096 bytes are read, and surrounding whitespace, such as the newline MakeKeyFile
    // writes, is trimmed before parsing.
    const QString text = QString::fromLatin1(file.read(4096)).trimmed();
    QString error;
    if (const std::optional<QByteArray> key = TApiChannel::ParseKey(text, error)) {
        result.psk = *key;
        result.text = text;
    } else {
        result.error = QStringLiteral("%1: %2").arg(path, error);
    }
}

// Makes a key and writes it where no one else may read it; false with the error in result.
bool MakeKeyFile(const QString &path, TApiKey &result) {
    QByteArray key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), int(key.size())) != 1) {
        result.error = QStringLiteral("the system's random source gave no key");
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        result.error = QStringLiteral("%1 cannot be made").arg(QFileInfo(path).absolutePath());
        return false;
    }
    QFile file(path);
    // NewOnly: never over a file another process put there meanwhile.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        result.error = QStringLiteral("%1 cannot be written (%2)").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = key.toBase64();
    // 32 bytes make 44 Base64 characters, so 45 bytes with the newline must be written; a short
    // write or failed flush removes the partial file.
    if (file.write(text + '\n') != text.size() + 1 || !file.flush()) {
        result.error = QStringLiteral("%1 cannot be written (%2)").arg(path, file.errorString());
        file.remove();
        return false;
    }
    result.psk = key;
    result.text = QString::fromLatin1(text);
    result.source = path;
    result.generated = true;
    return true;
}
} // namespace

QString ApiStateDirectory(const TApiSettings &settings) {
    // An explicit stateDir wins, and only the first path of $STATE_DIRECTORY is used.
    if (!settings.stateDir.isEmpty())
        return settings.stateDir;
    // systemd's StateDirectory=; several directories are separated by colons.
    if (const QString state = qEnvironmentVariable("STATE_DIRECTORY"); !state.isEmpty())
        return state.section(u':', 0, 0);
    if (const QString xdg = qEnvironmentVariable("XDG_STATE_HOME"); !xdg.isEmpty())
        return xdg + QStringLiteral("/quaylink");
    return QDir::homePath() + QStringLiteral("/.local/state/quaylink");
}

TApiKey ResolveApiKey(const TApiSettings &settings) {
    TApiKey result;
    // A plaintext front gets an empty result with no error.
    if (settings.plaintext)
        return result;
    // A configured key is never written to a file; a bad one leaves psk empty with ParseKey's
    // error.
    if (!settings.key.isEmpty()) {
        result.source = QStringLiteral("the configuration");
        if (const std::optional<QByteArray> key = TApiChannel::ParseKey(settings.key, result.error)) {
            result.psk = *key;
            result.text = settings.key.trimmed();
        }
        return result;
    }
    if (!settings.keyFile.isEmpty()) {
        ReadKeyFile(settings.keyFile, result);
        return result;
    }
    const QString path = ApiStateDirectory(settings) + QStringLiteral("/api-key");
    // Once the file exists it is only read, so a generated key stays the same across starts.
    if (QFileInfo::exists(path))
        ReadKeyFile(path, result);
    else
        MakeKeyFile(path, result);
    return result;
}
