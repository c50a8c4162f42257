/*
 * Collects one rig client's configuration-canal messages of the listed codes into one list, which
 * tests search by code and sub-command. Each lookup first drains whatever has arrived, using takes
 * with a zero time-out. waitFor repeats the lookup inside the runner's polling loop for up to
 * ServerRig::bound.
 */
#include "tests/support/system/ConfigMessages.h"

#include "tests/support/system/ServerRig.h"

ConfigMessages::ConfigMessages(ServerRig &rig, bool other, const QList<qint8> &codes)
    : rig(rig), other(other), codes(codes)
{
}

QList<QByteArray> ConfigMessages::of(qint8 code, quint8 sub)
{
    drain();
    QList<QByteArray> found;
    for (const QByteArray &payload : qAsConst(messages)) {
        // Byte 0 is the code and byte 1 the sub-command; payloads shorter than two bytes never
        // match.
        if (payload.size() >= 2 && qint8(payload.at(0)) == code && quint8(payload.at(1)) == sub)
            found.append(payload);
    }
    return found;
}

bool ConfigMessages::waitFor(qint8 code, quint8 sub, int count,
                             const std::function<bool(const QByteArray &)> &last)
{
    return rig.app.waitFor(
        [&] {
            const QList<QByteArray> found = of(code, sub);
            // last is applied to the count-th match: with count 2 it judges found[1], even if a
            // third has come.
            return found.size() >= count && (!last || last(found.at(count - 1)));
        },
        ServerRig::bound);
}

void ConfigMessages::drain()
{
    for (qint8 code : codes) {
        QByteArray payload;
        while (other ? rig.takeOther(ServerRig::configCanal, code, payload, 0)
                     : rig.take(ServerRig::configCanal, code, payload, 0))
            messages.append(payload);
    }
}
