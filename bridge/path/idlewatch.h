#pragma once

#include "bridgesettings.h"
#include "clientlink.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

// Lets go of connections that have neither sent nor received a byte for too long. One timer,
// armed only while a connection is watched, for the first of them to fall due; activity itself
// only notes the time.
class TIdleWatch : public QObject {
    Q_OBJECT
public:
    // The longest limit: what a timer's milliseconds hold.
    static constexpr std::chrono::seconds LimitMax = TBridgeSettings::IdleTimeoutMax;
    using TIdle = std::function<void(TClientLink *connection)>;

    explicit TIdleWatch(TIdle onIdle, QObject *parent = nullptr);

    // 0 turns the watch off and forgets every connection.
    void SetLimit(std::chrono::seconds limit);
    std::chrono::seconds Limit() const { return limit_; }
    bool On() const { return limit_.count() > 0; }

    // Starts the connection's clock; nothing while the watch is off.
    void Watch(TClientLink *connection);
    void Forget(TClientLink *connection);
    void ForgetAll();
    // Bytes went to or came from the connection: its clock starts again. Cheap while nothing
    // is watched (the watch is off, or no client is there), and nothing for a null connection.
    void Active(TClientLink *connection) {
        if (connection && !watched_.isEmpty())
            NoteActive(connection);
    }

private:
    void NoteActive(TClientLink *connection);
    void Check();
    void Arm();

    struct TWatched {
        QPointer<TClientLink> connection;
        qint64 lastActiveMs = 0;
    };
    TIdle onIdle_;
    std::chrono::seconds limit_{0};
    QList<TWatched> watched_;
    QElapsedTimer clock_;
    QTimer timer_;
};
