#pragma once

#include "config/ChannelCommand.h"
#include "config/ConfigProtocol.h"

#include <QByteArray>
#include <QIODevice>

#include <functional>
#include <utility>

// The Set of every channel command that carries a settings record: the
// record a client sends replaces the one in force only when it arrives
// whole, every field there and nothing after the last. A request cut short
// anywhere, inside a field or at a field boundary, changes nothing in force
// or on disk and is answered by no broadcast: the dispatcher journals it as
// a request of a wrong shape. A record taken is applied, written to its file
// and sent to every configuration client, the requester included.
class SettingsSet {
public:
    // What a command's own check makes of a record that read whole.
    enum class Admission {
        // Taken, as it came or adjusted by the check.
        Take,
        // Refused; the check has told the requester why.
        Answered,
        // Refused as no record the tool sends.
        Malformed,
    };

    // The steps of one command's Set; all but the message may be left as
    // they are.
    template <typename Record> struct Steps {
        std::function<Admission(Record &received)> admit = [](Record &) { return Admission::Take; };
        // Hands the record now in force to its component. It runs before the
        // record is written: a file that cannot be written is reported by the
        // file layer, and the component runs on the new settings all the
        // same.
        std::function<void()> apply = [] {};
        // The settings message every client receives.
        std::function<QByteArray()> message;
        // What acts on the record only once every client has it.
        std::function<void()> afterBroadcast = [] {};
    };

    // False for a request of another shape than the tool sends.
    template <typename Record>
    static bool take(ConfigProtocol &protocol, const ConfigRequest &request, Record &inForce,
                     const Steps<Record> &steps)
    {
        Record received;
        if (!received.fromRequest(request.in.device()->readAll()))
            return false;
        const Admission admission = steps.admit(received);
        if (admission != Admission::Take)
            return admission == Admission::Answered;
        inForce = std::move(received);
        steps.apply();
        inForce.save();
        protocol.sendToAll(steps.message());
        steps.afterBroadcast();
        return true;
    }
};
