/*
 * Turns one line from the control socket into a TControlRequest. A blank line gives the default
 * Empty kind. Text that is not a JSON object gives Refused, carrying a ready {"ok":false} answer.
 * An object is read by ReadControlRequest, where an absent command becomes empty and an absent
 * history becomes false.
 */
#include "controlrequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {
TControlRequest Refused(const QString &error) {
    TControlRequest request;
    request.kind = TControlRequest::Kind::Refused;
    request.refusal = ControlFailure(error);
    return request;
}
} // namespace

QJsonObject ControlFailure(const QString &error) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

TControlRequest ParseControlRequest(QByteArrayView line) {
    const QByteArrayView text = line.trimmed();
    if (text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toByteArray(), &error);
    // An array or a number parses without error but is still refused, so the message tells a parse
    // failure (with the reason and byte offset) apart from valid JSON of the wrong shape.
    if (!document.isObject())
        return Refused(error.error != QJsonParseError::NoError
                           ? QStringLiteral("not JSON (%1 at byte %2)")
                                 .arg(error.errorString())
                                 .arg(error.offset)
                           : QStringLiteral("not a JSON object"));
    return ReadControlRequest(document.object());
}

TControlRequest ReadControlRequest(const QJsonObject &object) {
    TControlRequest request;
    request.kind = TControlRequest::Kind::Request;
    request.command = object.value(QStringLiteral("command")).toString();
    request.history = object.value(QStringLiteral("history")).toBool(false);
    // "bridges": a list of names, or none for every bridge.
    const QJsonValue names = object.value(QStringLiteral("bridges"));
    if (names.isUndefined() || names.isNull())
        return request;
    // A single non-string element refuses the whole request, and the names appended before it are
    // dropped with it.
    if (!names.isArray())
        return Refused(QStringLiteral("\"bridges\" is a list of bridge names"));
    for (const QJsonValue &name : names.toArray()) {
        if (!name.isString())
            return Refused(QStringLiteral("\"bridges\" is a list of bridge names"));
        request.bridges.append(name.toString());
    }
    return request;
}
