#include "service/canal/ControlMessage.h"

ControlMessage::ControlMessage(const QByteArray &payload) : data(payload), stream(data)
{
    stream.setVersion(streamVersion);
    stream >> code;
    valid = stream.status() == QDataStream::Ok;
}

QSet<quint8> ControlMessage::canals()
{
    // A qint8 and a quint8 are the same single byte on the stream.
    QSet<quint8> set;
    stream >> set;
    if (stream.status() != QDataStream::Ok)
        set.clear();
    return set;
}

QByteArray ControlMessage::canalList(const QSet<quint8> &canals)
{
    return make(ControlCommand::CanalList, canals);
}
