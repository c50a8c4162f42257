#pragma once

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
    // Seconds, sent as "parameters": {"retry_after"}; -1 for none.
    int retryAfter = -1;

    static FakeBotApiFailure httpError(const QString &method, int status,
                                       const QString &description, int retryAfter = -1);
    static FakeBotApiFailure drop(const QString &method);
    static FakeBotApiFailure stall(const QString &method);
};
