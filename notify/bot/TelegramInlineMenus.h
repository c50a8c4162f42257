#pragma once

#include "notify/bot/ChatBotInputs.h"

#include <QObject>
#include <QString>

class BotCallback;
class BotChatRights;
struct BotView;

// The inline side of the bot: a press of one of its buttons draws the main
// menu, a view or a card in the chat's menu message, or carries out the
// command of a card's button: a panel command (after the chat's hidden and
// no-control sets, never after its menu-hide bits), a chart, a camera
// snapshot. Presses from chats outside the recipient list, for objects the
// chat may not use and of data the bot never made are passed over without
// a word.
class TelegramInlineMenus : public QObject {
    Q_OBJECT
public:
    explicit TelegramInlineMenus(const ChatBotInputs &inputs, QObject *parent = nullptr);

    // A chart asked for, drawn: as a document named by the time it is sent,
    // or a short text when it could not be drawn (empty data).
    void chartResult(qint64 chat, const QString &description, const QByteArray &data);

signals:
    void zoneCommand(ushort nSh, uchar code);
    void partCommand(uchar nPart, uchar code);
    void relayCommand(uchar nRl, bool on);
    // A snapshot of the camera is wanted for the chat.
    void snapshotWanted(quint8 camera, qint64 chat);

public slots:
    void slotTlgCallbackQuery(qlonglong chat_id, const QString &data);

private:
    void show(qint64 chat, const BotChatRights &rights, const BotCallback &callback);
    void command(qint64 chat, const BotChatRights &rights, const BotCallback &callback);
    void chart(qint64 chat, const BotChatRights &rights, const BotCallback &callback);
    void draw(qint64 chat, const BotView &view);
    QDateTime now() const;

    ChatBotInputs in;
};
