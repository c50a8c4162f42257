#pragma once

#include "service/canal/ServerLink.h"

#include <QByteArray>
#include <QList>
#include <QSignalSpy>

// What the owner of one canal sees of its link.
struct LinkProbe {
    explicit LinkProbe(ServerLink *link);

    static QList<qintptr> descriptors(const QSignalSpy &spy);
    QList<QByteArray> payloadsOf(qintptr d) const;

    QSignalSpy opened;
    QSignalSpy closed;
    QSignalSpy received;
};

// Sends every payload the link receives back to its connection, behind prefix.
void echoOn(ServerLink *link, const QByteArray &prefix);
