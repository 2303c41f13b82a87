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

// One line that says who the listener is and whom it asks for a certificate.
QString TlsSummary(const QSslConfiguration &configuration);
