#pragma once

#include "config/ChannelCommand.h"
#include "config/JournalCommands.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ConfigProtocol;
class LogFile;
class TelegramBot;
class TelegramChatNames;
class TelegramSettings;

// Configuration command 15 for the bot: its settings (recipients, filters,
// token and proxy) with its status and the chats' names, switching it on and
// off, a message from the tool, and the journal "telegram_out.log" of the
// messages it sent; and the pushes of its status, its errors and each
// journal line. The settings message carries the record as the file holds
// it, the token included, since the tool edits it there; every status text
// comes from the bot, which never shows the token. The camera sub-commands
// of command 15 go to a handler of their own.
class TelegramCommands : public QObject, public ChannelCommand {
    Q_OBJECT
public:
    enum class TelegramCommand : quint8 {
        Set = 1,
        Get = 2,
        Settings = 3,
        SetBot = 4,
        BotError = 5,
        ChatName = 6,
        BotStatus = 7,
        SendMessage = 10,
        ClearLog = 11,
        GetLogCount = 12,
        LogCount = 13,
        GetLogLines = 14,
        LogLines = 15,
        OutLogLine = 16,
        SetCameras = 17,
        GetCameras = 18,
        Cameras = 19,
        Snapshot = 20,
        SnapshotImage = 21,
        SnapshotError = 22,
    };

    TelegramCommands(ConfigProtocol &protocol, TelegramSettings &settings,
                     TelegramChatNames &chatNames, TelegramBot &bot, LogFile &outLog,
                     QObject *parent = nullptr);

    bool handle(const ConfigRequest &request) override;
    // Until one is given, the camera sub-commands are ignored.
    void setCameraCommands(ChannelCommand &handler);

    // What a settings load does with the bot's records just read: the names
    // of chats no longer listed go, and the bot runs (with events sent to
    // the chats) or stops as the record says.
    void settingsLoaded();

    // (15, 3): the record with the bot's status and the chats' names inside.
    QByteArray settingsMessage() const;

public slots:
    void slotTlgStatus(bool connected, qlonglong id, const QString &name);
    void slotTlgError(const QString &errorString);
    // A message the bot sent: a journal line, pushed to every configuration
    // client.
    void sentMessageRelay(qlonglong chat_id, const QString &first_name, const QString &last_name);
    // A chat's new name, pushed to every configuration client.
    void chatNameRelay(qint64 chat, const QString &name);

private:
    bool set(const ConfigRequest &request);
    bool setBot(QDataStream &in);
    bool sendMessage(QDataStream &in);
    void stored();
    void applyProxy();

    ConfigProtocol &protocol;
    TelegramSettings &settings;
    TelegramChatNames &chatNames;
    TelegramBot &bot;
    JournalCommands journalCommands;
    ChannelCommand *cameraCommands = nullptr;
};
