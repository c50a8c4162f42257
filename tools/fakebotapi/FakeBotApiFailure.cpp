#include "tools/fakebotapi/FakeBotApiFailure.h"

FakeBotApiFailure FakeBotApiFailure::httpError(const QString &method, int status,
                                               const QString &description, int retryAfter)
{
    return {method, Kind::HttpError, status, description, retryAfter};
}

FakeBotApiFailure FakeBotApiFailure::drop(const QString &method)
{
    return {method, Kind::Drop, 0, QString(), -1};
}

FakeBotApiFailure FakeBotApiFailure::stall(const QString &method)
{
    return {method, Kind::Stall, 0, QString(), -1};
}
