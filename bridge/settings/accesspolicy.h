#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One entry of an allow-list: an address with the length of its network prefix (32 or 128 for a
// single address).
struct TNetwork {
    QHostAddress address;
    int prefixLength = 0;
    bool operator==(const TNetwork &) const = default;
};

// Who may connect and what happens when the place is taken, as a plain value: the command line,
// the configuration file and the window all fill in the same one.
struct TAccessSettings {
    enum class WhenBusy { Refuse, Replace, Observe, Share };

    // Empty: every peer may connect.
    QList<TNetwork> allow;
    // PEM files; an empty certificate means a plain TCP listener.
    QString tlsCert;
    QString tlsKey;
    // When set, a TLS client must present a certificate signed by this authority.
    QString tlsClientCa;
    WhenBusy whenBusy = WhenBusy::Refuse;

    bool TlsOn() const { return !tlsCert.isEmpty() || !tlsKey.isEmpty() || !tlsClientCa.isEmpty(); }
    bool operator==(const TAccessSettings &) const = default;
};

// "10.0.0.7, 192.168.1.0/24, fd00::/8" into networks. An empty text is an empty list. On a
// malformed entry returns nothing and puts the entry in badEntry.
std::optional<QList<TNetwork>> ParseAllowList(const QString &text, QString *badEntry = nullptr);
// The list as ParseAllowList reads it back: "10.0.0.7,192.168.1.0/24".
QString AllowListText(const QList<TNetwork> &networks);

// The address to listen on, as --bind takes it: an IPv4 or IPv6 address, "::" for every address
// of both families where the system allows.
std::optional<QHostAddress> ParseBindAddress(const QString &text);
// The address as ParseBindAddress reads it back, or an empty text for every IPv4 address (the
// default).
QString BindAddressText(const QHostAddress &address);

std::optional<TAccessSettings::WhenBusy> ParseWhenBusy(const QString &text);
QString WhenBusyName(TAccessSettings::WhenBusy whenBusy);

// Decides who may connect: whether a peer's address is allowed at all, and what becomes of a
// newcomer while the place is taken.
class TAccessPolicy {
public:
    // Bytes an observer may have waiting; beyond this its own bytes are dropped.
    static constexpr qint64 ObserverQueueBytes = 1024 * 1024;
    static constexpr int MaxObservers = 8;
    // Clients sharing the line at once, the first admitted one included.
    static constexpr int MaxSharers = 8;

    enum class Newcomer { TurnAway, Replace, Observe, Share };

    void SetSettings(const TAccessSettings &settings) { settings_ = settings; }
    const TAccessSettings &Settings() const { return settings_; }

    bool HasAllowList() const { return !settings_.allow.isEmpty(); }
    // An IPv4 peer reaching a dual-stack listener (::ffff:a.b.c.d) counts as its IPv4 address.
    bool Allows(const QHostAddress &peer) const;
    // What becomes of a client that arrives while another is admitted, with so many observers
    // and clients beside the admitted one sharing the line.
    Newcomer WhenTaken(int observers, int sharers = 0) const;

private:
    TAccessSettings settings_;
};

// Turns a storm of refusals into at most one log line a second per address: the first refusal of
// an address is shown at once, the rest are counted and shown by the next Tick as one line.
class TRefusalLog {
public:
    // Addresses tracked at once; refusals beyond them are counted together.
    static constexpr int MaxAddresses = 256;

    // prefix: the start of each line, such as "Client refused :".
    explicit TRefusalLog(QString prefix) : prefix_(std::move(prefix)) {}

    // A refusal of address; returns the line to show now, or an empty text when it is only counted.
    QString Refused(const QString &address, const QString &stamp, const QString &detail = {});
    // One second passed: a line for each address with refusals not shown yet.
    QStringList Tick(const QString &stamp);
    // Nothing to count or to report: the tick may be skipped.
    bool Idle() const { return entries_.isEmpty() && hiddenElsewhere_ == 0; }

private:
    struct Entry {
        // A line for this address was shown during the current second.
        bool shown = false;
        qint64 hidden = 0;
    };
    QString prefix_;
    QHash<QString, Entry> entries_;
    qint64 hiddenElsewhere_ = 0;
};
