#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QSet>

// The codes of the control canal (canal 0).
enum class ControlCommand : qint8 { KeepAlive = 0, Login = 1, Answer = 2, CanalList = 3 };

// A message of the control canal: a qint8 command, then fields that depend on
// the command and the direction, all in a data stream of version 19.
class ControlMessage {
public:
    static constexpr int streamVersion = QDataStream::Qt_5_13;

    explicit ControlMessage(const QByteArray &payload);

    // False for an empty payload, which carries not even a command.
    bool isValid() const { return valid; }
    ControlCommand command() const { return ControlCommand(code); }
    // The fields after the command, positioned at the first one.
    QDataStream &fields() { return stream; }
    // The canal set of a CanalList; a set that cannot be read whole counts as
    // empty. Canals travel as qint8 and are taken back as unsigned numbers.
    QSet<quint8> canals();

    template <typename... Fields>
    static QByteArray make(ControlCommand command, const Fields &...fields)
    {
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(streamVersion);
        out << qint8(command);
        ((out << fields), ...);
        return payload;
    }

    static QByteArray canalList(const QSet<quint8> &canals);

private:
    QByteArray data;
    QDataStream stream;
    qint8 code = -1;
    bool valid = false;
};
