#pragma once

#include "config/ConfigProtocol.h"
#include "fronts/scenario/JSEngine.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "settings/HistorySettings.h"
#include "settings/ServerSettings.h"
#include "tests/support/FakeClock.h"

#include <QDataStream>
#include <QVector>

#include <algorithm>

// The configuration canal of both channel servers, driven in-process through
// its links, with two local clients and one TCP client on it, and every
// message it sent them.
class ConfigCanalRig {
public:
    static constexpr qintptr localA = 11;
    static constexpr qintptr localB = 12;
    static constexpr qintptr tcpA = 21;

    struct Sent {
        bool local;
        qintptr client;
        QByteArray data;

        bool operator==(const Sent &other) const
        {
            return local == other.local && client == other.client && data == other.data;
        }
    };
    using SentList = QVector<Sent>;

    ConfigCanalRig() : scripts(clock), protocol({panel, modbus, serverSettings, history, scripts})
    {
        for (bool local : {true, false}) {
            ServerLink &link = local ? protocol.local.link : protocol.tcp.link;
            QObject::connect(&link, &ServerLink::sendData,
                             [this, local](qintptr client, const QByteArray &data) {
                                 sent.append({local, client, data});
                             });
        }
        emit protocol.local.link.newConnection(localA);
        emit protocol.local.link.newConnection(localB);
        emit protocol.tcp.link.newConnection(tcpA);
    }

    // A request from the first local client, or from the TCP client.
    void send(bool local, const QByteArray &request)
    {
        if (local)
            emit protocol.local.link.readyRead(localA, request);
        else
            emit protocol.tcp.link.readyRead(tcpA, request);
    }

    // A configuration message: the command's code, the sub-command, fields.
    template <typename... Fields>
    static QByteArray message(quint8 code, quint8 sub, const Fields &...fields)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_13);
        out << code << sub;
        ((out << fields), ...);
        return bytes;
    }

    static SentList toAll(const QByteArray &data)
    {
        return {{true, localA, data}, {true, localB, data}, {false, tcpA, data}};
    }
    static SentList toRequester(bool local, const QByteArray &data)
    {
        return {{local, local ? localA : tcpA, data}};
    }

    // The messages of one sub-command in the order they went out, except
    // that the clients of one canal, visited in no particular order, come in
    // descriptor order.
    SentList of(quint8 code, quint8 sub) const
    {
        SentList list;
        for (const Sent &entry : sent) {
            if (entry.data.size() >= 2 && quint8(entry.data.at(0)) == code &&
                quint8(entry.data.at(1)) == sub)
                list << entry;
        }
        return sorted(list);
    }

    // Every message, in that order.
    SentList all() const { return sorted(sent); }

    // Every message went to one of the canal's own clients.
    bool sentOnlyToClients() const
    {
        return std::all_of(sent.begin(), sent.end(), [](const Sent &entry) {
            return entry.local ? entry.client == localA || entry.client == localB
                               : entry.client == tcpA;
        });
    }

    static SentList sorted(SentList list)
    {
        for (auto run = list.begin(); run != list.end();) {
            const auto end = std::find_if(run, list.end(), [&run](const Sent &entry) {
                return entry.local != run->local || entry.data != run->data;
            });
            std::sort(run, end, [](const Sent &a, const Sent &b) { return a.client < b.client; });
            run = end;
        }
        return list;
    }

    // The time of every component the rig and its users make; it moves only
    // when a test moves it.
    FakeClock clock;
    C2000PP panel{clock};
    Modbus modbus{clock};
    ServerSettings serverSettings;
    HistorySettings history;
    JSEngine scripts;
    ConfigProtocol protocol;
    SentList sent;
};

Q_DECLARE_METATYPE(ConfigCanalRig::SentList)
