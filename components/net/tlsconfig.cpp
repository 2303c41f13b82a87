/*
 * Turns PEM files into a QSslConfiguration for a TLS listener or for a connection this side makes,
 * and gives either that configuration or an error text naming the file at fault. The file helpers
 * below write their reason into an error string the caller passes in, and each loader stops at the
 * first failure. For a listener, certificate and key are then tried together in a real TLS
 * handshake over loopback, driven by the event loop, before the configuration is returned. The
 * summary functions turn a finished configuration into one line, naming certificates by their
 * common name.
 */
#include "tlsconfig.h"

#include "listener.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSslKey>
#include <QSslSocket>

namespace {
// The file's contents, or nothing with the reason in error.
std::optional<QByteArray> ReadFile(const QString &path, const QString &what, QString &error) {
    // An empty path means no file was configured, so it is reported as missing rather than passed
    // to QFile.
    if (path.isEmpty()) {
        error = QStringLiteral("TLS needs a %1 file").arg(what);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error =
            QStringLiteral("cannot read the %1 file %2 (%3)").arg(what, path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

std::optional<QList<QSslCertificate>> ReadCertificates(const QString &path, const QString &what,
                                                       QString &error) {
    const auto data = ReadFile(path, what, error);
    if (!data)
        return std::nullopt;
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(*data, QSsl::Pem);
    // A file that is not PEM gives an empty list, and a damaged first block gives a null
    // certificate; both count as holding none.
    if (certificates.isEmpty() || certificates.first().isNull()) {
        error = QStringLiteral("the %1 file %2 holds no PEM certificate").arg(what, path);
        return std::nullopt;
    }
    return certificates;
}

std::optional<QSslKey> ReadKey(const QString &path, QString &error) {
    const auto data = ReadFile(path, QStringLiteral("key"), error);
    if (!data)
        return std::nullopt;
    // The PEM text is tried as each algorithm in turn, and the first that parses is kept. No
    // passphrase is given, so an encrypted key parses as none of them and ends in the error below.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        const QSslKey key(*data, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    error = QStringLiteral("the key file %1 holds no unencrypted PEM private key (RSA, EC or DSA)")
                .arg(path);
    return std::nullopt;
}

// Empty when a client completes a handshake with configuration over loopback, else why not.
QString HandshakeWithItself(QSslConfiguration configuration) {
    // The configuration is a copy, so the caller's VerifyPeer stays. Here it is turned off because
    // the test client below presents no certificate and would otherwise be refused for that alone.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    TListener listener;
    listener.SetTls(configuration);
    // With no port given, listen picks a free one. IPv6 loopback is tried only when IPv4 loopback
    // fails.
    if (!listener.listen(QHostAddress::LocalHost) && !listener.listen(QHostAddress::LocalHostIPv6))
        return QStringLiteral("cannot try them on loopback (%1)").arg(listener.errorString());
    QString failure;
    QObject::connect(&listener, &TListener::HandshakeFailed,
                     [&](const QHostAddress &, const QString &reason) { failure = reason; });
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    QString clientFailure;
    QObject::connect(&client, &QSslSocket::errorOccurred,
                     [&] { clientFailure = client.errorString(); });
    client.connectToHostEncrypted(listener.serverAddress().toString(), listener.serverPort());
    // Waits at most five seconds, in slices of up to 20 ms. It stops early on a failure from
    // either side, or once the listener has a connection and the client is encrypted.
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && failure.isEmpty() && clientFailure.isEmpty() &&
           !(listener.hasPendingConnections() && client.isEncrypted()))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // The listener's own reason says more than the client's view of it, and follows soon after.
    const QDeadlineTimer grace(200);
    // Only the client has failed so far, so the listener gets up to 200 ms more to give its own
    // reason.
    while (failure.isEmpty() && !clientFailure.isEmpty() && !grace.hasExpired())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    if (!failure.isEmpty() || !clientFailure.isEmpty())
        return failure.isEmpty() ? clientFailure : failure;
    // The deadline passed with no error from either side.
    return listener.hasPendingConnections()
               ? QString()
               : QStringLiteral("a handshake with them did not finish");
}
} // namespace

TTlsLoad LoadTlsConfiguration(const TTlsFiles &files) {
    if (!QSslSocket::supportsSsl())
        return {
            std::nullopt,
            QStringLiteral("TLS is not available (%1)").arg(QSslSocket::sslLibraryVersionString())};
    QString error;
    const auto chain = ReadCertificates(files.cert, QStringLiteral("certificate"), error);
    if (!chain)
        return {std::nullopt, error};
    const auto key = ReadKey(files.key, error);
    if (!key)
        return {std::nullopt, error};
    // Starts from Qt's default configuration and allows only TLS 1.2 or later.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setLocalCertificateChain(*chain);
    configuration.setPrivateKey(*key);
    // Without a client CA file, clients are not asked for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!files.clientCa.isEmpty()) {
        const auto authority = ReadCertificates(files.clientCa, QStringLiteral("client CA"), error);
        if (!authority)
            return {std::nullopt, error};
        // Only this authority vouches for clients, not the system's store.
        configuration.setCaCertificates(*authority);
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    // The handshake runs after the client CA is set, so a mistake in any part of the configuration
    // shows here.
    if (const QString failure = HandshakeWithItself(configuration); !failure.isEmpty())
        return {std::nullopt,
                QStringLiteral("the certificate %1 and the key %2 do not work together (%3)")
                    .arg(files.cert, files.key, failure)};
    return {configuration, {}};
}

namespace {
// Several common names are joined with commas. A certificate with none falls back to Qt's subject
// display name.
QString Name(const QSslCertificate &certificate) {
    const QStringList common = certificate.subjectInfo(QSslCertificate::CommonName);
    return common.isEmpty() ? certificate.subjectDisplayName() : common.join(u',');
}
} // namespace

TTlsLoad LoadTlsClientConfiguration(const QString &serverCa, const QString &cert,
                                    const QString &key) {
    if (!QSslSocket::supportsSsl())
        return {
            std::nullopt,
            QStringLiteral("TLS is not available (%1)").arg(QSslSocket::sslLibraryVersionString())};
    QString error;
    const auto authority = ReadCertificates(serverCa, QStringLiteral("CA"), error);
    if (!authority)
        return {std::nullopt, error};
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Only this authority vouches for the server, not the system's store.
    configuration.setCaCertificates(*authority);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Giving either file makes both needed: an empty path for the other fails in ReadFile with
    // "TLS needs a … file".
    if (!cert.isEmpty() || !key.isEmpty()) {
        const auto chain = ReadCertificates(cert, QStringLiteral("certificate"), error);
        if (!chain)
            return {std::nullopt, error};
        const auto privateKey = ReadKey(key, error);
        if (!privateKey)
            return {std::nullopt, error};
        configuration.setLocalCertificateChain(*chain);
        configuration.setPrivateKey(*privateKey);
    }
    return {configuration, {}};
}

QString CheckCaFile(const QString &path) {
    QString error;
    (void)ReadCertificates(path, QStringLiteral("CA"), error);
    return error;
}

QString TlsClientSummary(const QSslConfiguration &configuration) {
    const QList<QSslCertificate> authorities = configuration.caCertificates();
    // One authority is named, for example "signed by Example CA". A bundle of 150 is shown as "one
    // of 150 authorities".
    QString summary = QStringLiteral("TLS on: the server's certificate must be signed by ") +
                      (authorities.size() == 1
                           ? Name(authorities.first())
                           : QStringLiteral("one of %1 authorities").arg(authorities.size()));
    // A configuration that presents no certificate has a null local certificate, and the clause is
    // left out.
    if (!configuration.localCertificate().isNull())
        summary += QStringLiteral(", presenting certificate ") +
                   Name(configuration.localCertificate());
    return summary;
}

QString TlsSummary(const QSslConfiguration &configuration) {
    const auto name = [](const QSslCertificate &certificate) {
        const QStringList common = certificate.subjectInfo(QSslCertificate::CommonName);
        return common.isEmpty() ? certificate.subjectDisplayName() : common.join(u',');
    };
    QString summary =
        QStringLiteral("TLS on: certificate ") + name(configuration.localCertificate());
    // Only the first authority is named, even when the CA file held several.
    if (configuration.peerVerifyMode() == QSslSocket::VerifyPeer &&
        !configuration.caCertificates().isEmpty())
        summary += QStringLiteral(", clients need a certificate signed by ") +
                   name(configuration.caCertificates().first());
    return summary;
}
