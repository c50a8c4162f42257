/*
 * Static helpers that read a modem's AT reply lines. They classify final result lines, find an
 * error's text, split "+NAME: a,b" replies into a name and fields, and read the signal level,
 * registration state, operator name and storage index from those fields.
 */
#include "notify/gsm/AtReply.h"

#include <cctype>

AtReply::Final AtReply::finalOf(const QByteArray &line)
{
    if (line == "OK")
        return Final::Ok;
    if (line == "ERROR")
        return Final::Error;
    // Matched by prefix, since the error number follows.
    if (line.startsWith("+CME ERROR:"))
        return Final::CmeError;
    if (line.startsWith("+CMS ERROR:"))
        return Final::CmsError;
    return Final::None;
}

QByteArray AtReply::findError(const QList<QByteArray> &lines, const QByteArray &key)
{
    for (const QByteArray &line : lines) {
        const int at = line.indexOf(key);
        if (at >= 0)
            return line.mid(at + key.size()).simplified();
    }
    return {};
}

bool AtReply::splitReply(const QByteArray &line, QByteArray &name, QList<QByteArray> &fields)
{
    const int colon = line.indexOf(':');
    if (!line.startsWith('+') || colon < 0)
        return false;
    // The name keeps its colon, for example "+CSQ:".
    name = line.left(colon + 1);
    fields.clear();
    const QByteArray parameters = line.mid(colon + 1).simplified();
    // A reply with no parameters still counts as split, with no fields.
    if (parameters.isEmpty())
        return true;
    const QList<QByteArray> parts = parameters.split(',');
    for (const QByteArray &part : parts)
        fields.append(part.trimmed());
    return true;
}

bool AtReply::isSelfContained(const QByteArray &line)
{
    // RING is matched without a colon; it carries no parameters.
    static constexpr const char *prefixes[] = {
        "+CSQ:", "+CREG:", "+COPS:", "+CUSD:", "+CMTI:", "+CDSI:", "+CRING:", "RING"};
    for (const char *prefix : prefixes) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

int AtReply::levelOf(const QList<QByteArray> &fields)
{
    bool ok = false;
    const uint rssi = fields.value(0).toUInt(&ok);
    // In the AT command standard, 99 means the signal level is not known.
    if (!ok || rssi >= 99)
        return 0;
    if (rssi >= 32)
        return 100;
    // Scales 0 to 31 onto percent: rssi 15 gives 1600 >> 5 = 50, rssi 31 gives 100, and rssi 0
    // gives 3.
    return int(((rssi + 1) * 100) >> 5);
}

int AtReply::registrationOf(const QList<QByteArray> &fields)
{
    bool ok = false;
    // The state is the second field: "+CREG: 0,1" gives 1. States 6 and above map to 0.
    const uint state = fields.value(1).toUInt(&ok);
    if (!ok)
        return -1;
    return state < 6 ? int(state) : 0;
}

QString AtReply::operatorOf(const QList<QByteArray> &fields)
{
    // The operator is the third field, with its quotes removed.
    QByteArray name = fields.value(2);
    name.replace('"', QByteArray());
    return QString::fromLatin1(name);
}

bool AtReply::isNumericOperator(const QList<QByteArray> &fields)
{
    // Format 2 is the numeric operator form.
    return fields.value(1) == "2";
}

qint64 AtReply::storageIndexOf(const QList<QByteArray> &fields)
{
    bool ok = false;
    const uint index = fields.value(0).toUInt(&ok);
    // A first field that is not a number gives −1.
    return ok ? qint64(index) : -1;
}

bool AtReply::isHexLine(const QByteArray &line)
{
    // Hex text needs an even, nonzero number of characters, two per byte.
    if (line.isEmpty() || line.size() % 2 != 0)
        return false;
    for (const char c : line) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}
