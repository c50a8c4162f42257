#pragma once

#include <QJsonValue>
#include <QString>

// A failure the fake Bot API gives to the next call of a method.
struct FakeBotApiFailure {
    enum class Kind {
        // An error answer with a Bot API refusal in its body.
        HttpError,
        // The connection closed without an answer.
        Drop,
        // No answer until FakeBotApi::releaseStalled.
        Stall,
    };

    // Empty: the next call, whatever its method.
    QString method;
    Kind kind = Kind::HttpError;
    int status = 400;
    QString description;
    // Sent as "parameters": {"retry_after"} when defined, whatever it is.
    QJsonValue retryAfter;

    static FakeBotApiFailure httpError(const QString &method, int status,
                                       const QString &description,
                                       const QJsonValue &retryAfter = QJsonValue::Undefined);
    static FakeBotApiFailure drop(const QString &method);
    static FakeBotApiFailure stall(const QString &method);
};
