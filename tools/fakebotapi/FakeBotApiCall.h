#pragma once

#include "tools/fakebotapi/FakeBotApiPart.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// One call as the fake Bot API received and answered it.
struct FakeBotApiCall {
    // Milliseconds since the fake started.
    qint64 arrivalMs = 0;
    // -1 until answered or dropped.
    qint64 finishedMs = -1;
    QByteArray httpMethod;
    // The first path segment, "bot" followed by the token.
    QString tokenPath;
    // The Bot API method, without the query.
    QString method;
    QString query;
    QByteArray contentType;
    QByteArray body;
    // The JSON body, or the form fields of a multipart body as text.
    QJsonObject fields;
    QList<FakeBotApiPart> parts;
    // Requests open at its arrival, itself included.
    int openAtArrival = 0;
    // The HTTP status answered; 0 while open, -1 when the connection was
    // closed without an answer.
    int status = 0;
    QByteArray answer;

    QString queryItem(const QString &key) const;
    // An empty part when there is none of that name.
    FakeBotApiPart part(const QByteArray &name) const;
    QList<QByteArray> partNames() const;
};
