#pragma once

#include "config/GsmCommands.h"
#include "core/LogFile.h"
#include "notify/gsm/GsmSMS.h"
#include "settings/GsmSettings.h"
#include "tests/config/ConfigCanalRig.h"

// Configuration command 12 on the configuration canal of both channel
// servers, in front of a modem driver, wired as the server wires them; the
// journal "gsm.log" in the application directory set before it is made.
struct GsmCommandsRig : ConfigCanalRig {
    static constexpr quint8 code = quint8(ConfigProtocol::ConfigCommand::Gsm);

    explicit GsmCommandsRig(GsmSMS &gsm) : commands(protocol, settings, gsm, journal)
    {
        journal.open(QStringLiteral("gsm.log"), true);
        protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Gsm, commands);
        QObject::connect(&gsm, &GsmSMS::signalLevel, &commands, &GsmCommands::slotGSMLevel);
        QObject::connect(&gsm, &GsmSMS::signalSMSsent, &commands, &GsmCommands::slotSMSsent);
        QObject::connect(&gsm, &GsmSMS::signalSMSreceived, &commands,
                         &GsmCommands::slotSMSreceived);
        QObject::connect(&gsm, &GsmSMS::signalUSSDreceived, &commands,
                         &GsmCommands::slotUSSDreceived);
        QObject::connect(&gsm, &GsmSMS::signalModel, &commands, &GsmCommands::slotGSMModel);
        QObject::connect(&gsm, &GsmSMS::signalOperator, &commands, &GsmCommands::slotGSMOperator);
        QObject::connect(&gsm, &GsmSMS::signalError, &commands, &GsmCommands::slotGSMLastError);
    }

    template <typename... Fields>
    static QByteArray message(GsmCommands::GsmCommand sub, const Fields &...fields)
    {
        return ConfigCanalRig::message(code, quint8(sub), fields...);
    }

    SentList of(GsmCommands::GsmCommand sub) const { return ConfigCanalRig::of(code, quint8(sub)); }

    GsmSettings settings;
    LogFile journal;
    GsmCommands commands;
};
