#include "config/TelegramCommands.h"

#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "core/DataStream.h"
#include "core/WireMessage.h"
#include "notify/bot/BotJournal.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

namespace {

constexpr auto code = ConfigProtocol::ConfigCommand::Telegram;
using Sub = TelegramCommands::TelegramCommand;
using WireMessage::complete;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(code, qint8(sub), fields...);
}

} // namespace

TelegramCommands::TelegramCommands(ConfigProtocol &protocol, TelegramSettings &settings,
                                   TelegramChatNames &chatNames, TelegramBot &bot, LogFile &outLog,
                                   QObject *parent)
    : QObject(parent), protocol(protocol), settings(settings), chatNames(chatNames), bot(bot),
      journalCommands(protocol, quint8(code),
                      {quint8(Sub::ClearLog), quint8(Sub::GetLogCount), quint8(Sub::LogCount),
                       quint8(Sub::GetLogLines), quint8(Sub::LogLines), quint8(Sub::OutLogLine)},
                      outLog)
{
}

void TelegramCommands::setCameraCommands(ChannelCommand &handler)
{
    cameraCommands = &handler;
}

bool TelegramCommands::handle(const ConfigRequest &request)
{
    if (journalCommands.handles(request.sub))
        return journalCommands.handle(request);
    switch (Sub(request.sub)) {
    case Sub::Set:
        return set(request);
    case Sub::Get:
        if (!complete(request.in))
            return false;
        WireMessage::append(request.out, settingsMessage());
        return true;
    case Sub::SetBot:
        return setBot(request.in);
    case Sub::SendMessage:
        return sendMessage(request.in);
    case Sub::SetCameras:
    case Sub::GetCameras:
    case Sub::Snapshot:
        return cameraCommands == nullptr || cameraCommands->handle(request);
    default:
        return true;
    }
}

// Events not sent to the chats leave no reason for the bot to run. The bot
// acts on the record once the clients have it: its status follows as it
// changes.
bool TelegramCommands::set(const ConfigRequest &request)
{
    SettingsSet::Steps<TelegramSettings> steps;
    steps.admit = [](TelegramSettings &received) {
        if (!received.notify)
            received.botOn = false;
        return SettingsSet::Admission::Take;
    };
    steps.message = [this] { return settingsMessage(); };
    steps.afterBroadcast = [this] {
        bot.setToken(settings.token);
        applyProxy();
        bot.setEnabled(settings.botOn);
    };
    return SettingsSet::take(protocol, request, settings, steps);
}

// Off reads nothing more and keeps the token and proxy: a tool that sends
// its whole form with it must still be able to switch the bot off.
bool TelegramCommands::setBot(QDataStream &in)
{
    bool on = false;
    in >> on;
    if (in.status() != QDataStream::Ok)
        return false;
    if (on) {
        TelegramSettings received = settings;
        in >> received.token >> received.proxy >> received.proxyHost >> received.proxyPort >>
            received.proxyUser >> received.proxyPassword;
        if (!complete(in))
            return false;
        settings = received;
        bot.setToken(settings.token);
        applyProxy();
        // A bot that runs sends the events to its chats.
        settings.notify = true;
    }
    settings.botOn = on;
    stored();
    bot.setEnabled(on);
    return true;
}

// Chat 0 or an empty text is nothing the service would take.
bool TelegramCommands::sendMessage(QDataStream &in)
{
    qint64 chat = 0;
    QString text;
    in >> chat >> text;
    if (!complete(in))
        return false;
    if (chat != 0 && !text.isEmpty())
        bot.sendMessage(chat, text);
    return true;
}

// Written and sent out before the bot acts on it: the clients see the
// record at once, the bot's status follows as it changes.
void TelegramCommands::stored()
{
    settings.save();
    protocol.sendToAll(settingsMessage());
}

void TelegramCommands::settingsLoaded()
{
    const QList<qint64> named = chatNames.names.keys();
    for (qint64 chat : named) {
        if (!settings.chats.contains(chat))
            chatNames.names.remove(chat);
    }
    if (!settings.botOn) {
        bot.stop();
        return;
    }
    applyProxy();
    bot.setToken(settings.token);
    bot.setEnabled(true);
    settings.notify = true;
}

void TelegramCommands::applyProxy()
{
    if (settings.proxy)
        bot.setProxy(settings.proxyHost, quint16(settings.proxyPort), settings.proxyUser,
                     settings.proxyPassword);
    else
        bot.clearProxy();
}

QByteArray TelegramCommands::settingsMessage() const
{
    QByteArray status;
    DataStream out(&status);
    out << bot.isConnected() << bot.errorString() << bot.botUserName();
    return message(Sub::Settings) + settings.toMessageBytes(status + chatNames.toBytes());
}

// The bot's id is not for the clients.
void TelegramCommands::slotTlgStatus(bool connected, qlonglong, const QString &name)
{
    protocol.sendToAll(message(Sub::BotStatus, connected, name));
}

void TelegramCommands::slotTlgError(const QString &errorString)
{
    protocol.sendToAll(message(Sub::BotError, errorString));
}

void TelegramCommands::sentMessageRelay(qlonglong chat_id, const QString &first_name,
                                        const QString &last_name)
{
    // One pass: a name may hold "%1" of its own. Names are the chats' own, so
    // none may write a line of its own into the journal.
    const QString text = QStringLiteral("Отправлено: %1 %2 (%3)")
                             .arg(BotJournal::cleaned(first_name), BotJournal::cleaned(last_name),
                                  QString::number(chat_id));
    journalCommands.write(text);
}

void TelegramCommands::chatNameRelay(qint64 chat, const QString &name)
{
    protocol.sendToAll(message(Sub::ChatName, chat, name));
}
