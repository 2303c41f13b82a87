#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// What one line of the control socket asks, read without the socket or the service: the
// request, or the answer that refuses it.
struct TControlRequest {
    enum class Kind {
        // A blank line: nothing to answer.
        Empty,
        Request,
        // Not a usable request: refusal is the answer.
        Refused,
    };
    Kind kind = Kind::Empty;
    QString command;
    // The bridges named; empty for every bridge.
    QStringList bridges;
    bool history = false;
    QJsonObject refusal;
};

// One line as the client sent it, line break and surrounding blanks included or not.
TControlRequest ParseControlRequest(QByteArrayView line);
// A request already read as a JSON object.
TControlRequest ReadControlRequest(const QJsonObject &object);

// The answer for a request that failed: {"ok":false,"error":error}.
QJsonObject ControlFailure(const QString &error);
