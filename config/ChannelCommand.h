#pragma once

#include <QDataStream>
#include <QtGlobal>

class CanalClients;

// One request of a configuration command that carries a sub-command: the
// canal and client it came from, the sub-command, the fields still to read
// and the reply to the requester (left empty for none).
struct ConfigRequest {
    CanalClients &canal;
    qintptr client;
    quint8 sub;
    QDataStream &in;
    QDataStream &out;
};

// The handler of one configuration command that sets up a notification
// channel or a front.
class ChannelCommand {
public:
    virtual ~ChannelCommand() = default;

    // False for a request of another shape than the tool sends; such a
    // request changes nothing. Sub-commands it does not know are ignored.
    virtual bool handle(const ConfigRequest &request) = 0;
};
