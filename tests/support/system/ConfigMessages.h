#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

class ServerRig;

// The configuration messages of some commands that one client of a rig
// received, kept in order of arrival: a test looks for a sub-command among
// replies and pushes that come in any order.
class ConfigMessages {
public:
    // The rig's main client, or the other one.
    ConfigMessages(ServerRig &rig, bool other, const QList<qint8> &codes);

    QList<QByteArray> of(qint8 code, quint8 sub);
    // Until `count` messages of the sub-command have come, the last of them
    // matching when a test is given.
    bool waitFor(qint8 code, quint8 sub, int count = 1,
                 const std::function<bool(const QByteArray &)> &last = {});

private:
    void drain();

    ServerRig &rig;
    const bool other;
    const QList<qint8> codes;
    QList<QByteArray> messages;
};
