#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

// Reads a TLS listener's certificate, private key and client authority from PEM files.
struct TTlsFiles {
    QString cert;
    QString key;
    // Empty: clients are not asked for a certificate.
    QString clientCa;
};

struct TTlsLoad {
    std::optional<QSslConfiguration> configuration;
    // What is wrong, naming the file, when there is no configuration.
    QString error;
};

// Reads the files and proves that certificate and key belong together by a handshake with
// itself over loopback, so that a mismatch shows now rather than at every client.
TTlsLoad LoadTlsConfiguration(const TTlsFiles &files);

// The TLS of a connection this side makes: the server's certificate must be signed by the
// authority in the PEM file serverCa (which may hold several, as a system bundle does) and name
// the host dialled; cert and key, when given, are presented to a server that asks for them.
TTlsLoad LoadTlsClientConfiguration(const QString &serverCa, const QString &cert = {},
                                    const QString &key = {});
// The certificates of the PEM file path, read to say now what is wrong with it: an empty text
// when it holds at least one.
QString CheckCaFile(const QString &path);
// One line that says whom a connection this side makes trusts, and what it presents.
QString TlsClientSummary(const QSslConfiguration &configuration);

// One line that says who the listener is and whom it asks for a certificate.
QString TlsSummary(const QSslConfiguration &configuration);
