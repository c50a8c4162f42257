/*
 * Factories for the three kinds of failure, filled in the order the struct declares its fields;
 * drop and stall leave status 0, no description and an undefined retryAfter.
 */
#include "tools/fakebotapi/FakeBotApiFailure.h"

FakeBotApiFailure FakeBotApiFailure::httpError(const QString &method, int status,
                                               const QString &description,
                                               const QJsonValue &retryAfter)
{
    return {method, Kind::HttpError, status, description, retryAfter};
}

FakeBotApiFailure FakeBotApiFailure::drop(const QString &method)
{
    return {method, Kind::Drop, 0, QString(), QJsonValue::Undefined};
}

FakeBotApiFailure FakeBotApiFailure::stall(const QString &method)
{
    return {method, Kind::Stall, 0, QString(), QJsonValue::Undefined};
}
