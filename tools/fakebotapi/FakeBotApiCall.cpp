/*
 * Lookups over one recorded call: query items go through QUrlQuery, and multipart parts are
 * searched by name in arrival order, so the first part wins when a name repeats.
 */
#include "tools/fakebotapi/FakeBotApiCall.h"

#include <QUrlQuery>

// An absent key gives an empty string, the same as a key that is present with an empty value.
QString FakeBotApiCall::queryItem(const QString &key) const
{
    return QUrlQuery(query).queryItemValue(key);
}

FakeBotApiPart FakeBotApiCall::part(const QByteArray &name) const
{
    for (const FakeBotApiPart &candidate : parts) {
        if (candidate.name == name)
            return candidate;
    }
    return FakeBotApiPart();
}

QList<QByteArray> FakeBotApiCall::partNames() const
{
    QList<QByteArray> names;
    for (const FakeBotApiPart &candidate : parts)
        names.append(candidate.name);
    return names;
}
