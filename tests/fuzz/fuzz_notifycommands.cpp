// Configuration commands 11 (mail) and 15 (the bot) through the
// configuration canal, with the mail component and the Bot API client behind
// them, in an application directory of its own for each input and in a
// network namespace of its own for the process, so that a mail server or a
// Bot API named by the input is never reached. An input is a run of requests
// of a local or a TCP client.
//
// Whatever comes: a message goes only to a client of the canal; each record
// file, once written, holds exactly the record in force; a record is only
// ever replaced whole; and the bot never runs while events are not sent to
// its chats.
//
// Input: requests of a flag byte (bit 0: the TCP client, else the local one;
// bit 1: command 15, else command 11), a big-endian 16-bit length and that
// many bytes after the command's code.
#include "config/MailCommands.h"
#include "config/TelegramCommands.h"
#include "core/AppGlobals.h"
#include "core/LogFile.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "notify/mail/Smtp.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/MailSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/fuzz/FuzzDir.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/OwnNetwork.h"

#include <QFile>

#include <cstdint>
#include <cstdlib>

namespace {

QByteArray fileBytes(const char *path)
{
    QFile file(baseDir() + QLatin1String(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file holds the record in force; the record changed only by a request
// that may change it, and by a Set only when the Set read whole.
template <typename Record>
void checkRecord(const Record &record, const QByteArray &before, const char *path,
                 const QByteArray &payload, bool mayChange)
{
    const QByteArray now = record.toBytes();
    if (QFile::exists(baseDir() + QLatin1String(path)) && fileBytes(path) != now)
        abort();
    if (now == before)
        return;
    Record sent;
    if (!mayChange || (quint8(payload.at(1)) == 1 && !sent.fromRequest(payload.mid(2))))
        abort();
}

// The configuration canal with both commands behind it, wired as the server
// wires them.
class Run {
public:
    Run()
        : mailCommands(rig.protocol, mail, smtp, smtpLog),
          botCommands(rig.protocol, bot, chatNames, telegramBot, outLog)
    {
        smtpLog.open(QStringLiteral("smtp.log"), true);
        outLog.open(QStringLiteral("telegram_out.log"), true);
        rig.protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Mail, mailCommands);
        rig.protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Telegram, botCommands);
        QObject::connect(&smtp, &Smtp::status, &mailCommands, &MailCommands::smtpStatusRelay);
        QObject::connect(&telegramBot, &TelegramBot::status, &botCommands,
                         &TelegramCommands::slotTlgStatus);
        QObject::connect(&telegramBot, &TelegramBot::statusError, &botCommands,
                         &TelegramCommands::slotTlgError);
    }

    void request(bool local, const QByteArray &payload)
    {
        const QByteArray mailBefore = mail.toBytes();
        const QByteArray botBefore = bot.toBytes();
        rig.sent.clear();
        rig.send(local, payload);
        for (const ConfigCanalRig::Sent &sent : qAsConst(rig.sent)) {
            const bool known = sent.local ? sent.client == ConfigCanalRig::localA ||
                                                sent.client == ConfigCanalRig::localB
                                          : sent.client == ConfigCanalRig::tcpA;
            if (!known)
                abort();
        }
        const quint8 code = quint8(payload.at(0));
        const quint8 sub = payload.size() > 1 ? quint8(payload.at(1)) : 0;
        checkRecord(mail, mailBefore, Paths::mail, payload,
                    code == quint8(ConfigProtocol::ConfigCommand::Mail) && sub == 1);
        // Switching the bot changes the record but for its chats and
        // filters.
        const bool botCommand = code == quint8(ConfigProtocol::ConfigCommand::Telegram);
        checkRecord(bot, botBefore, Paths::tlgBot, payload, botCommand && (sub == 1 || sub == 4));
        if (bot.botOn && !bot.notify)
            abort();
    }

private:
    ConfigCanalRig rig;
    MailSettings mail;
    SystemClock clock;
    Smtp smtp{clock};
    LogFile smtpLog;
    MailCommands mailCommands;
    TelegramSettings bot;
    TelegramChatNames chatNames;
    TelegramBot telegramBot{clock};
    LogFile outLog;
    TelegramCommands botCommands;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enterOwnNetwork("fuzz_notifycommands");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    qRegisterMetaType<qintptr>("qintptr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    {
        // Before the members, which name their files by it.
        FuzzDir dir;
        AppGlobals::setBaseDir(dir.path());
        Run run;
        FuzzInput in(data, size);
        while (!in.atEnd()) {
            const quint8 flags = in.byte();
            const int length = in.word();
            QByteArray payload(1, char(flags & 2 ? ConfigProtocol::ConfigCommand::Telegram
                                                 : ConfigProtocol::ConfigCommand::Mail));
            for (int i = 0; i < length && !in.atEnd(); ++i)
                payload.append(char(in.byte()));
            run.request(!(flags & 1), payload);
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
