/*
 * Handles presses of the bot's inline buttons. slotTlgCallbackQuery builds the chat's rights,
 * ignores presses from unlisted chats, parses the callback data and routes it by action: the main
 * menu is drawn at once, views and cards go through show, charts through chart, and snapshots are
 * signalled after a camera check. Every other action reaches command. A command and a chart
 * request are written to in.inLog only after their rights check passes. A chart is asked for
 * through in.requestChart, and its result comes back later through chartResult.
 */
#include "notify/bot/TelegramInlineMenus.h"

#include "core/Clock.h"
#include "notify/bot/BotCallback.h"
#include "notify/bot/BotCards.h"
#include "notify/bot/BotChatRights.h"
#include "notify/bot/BotJournal.h"
#include "notify/bot/BotLists.h"
#include "notify/bot/TelegramMainMenu.h"
#include "notify/charts/ChartToPNG.h"
#include "notify/telegram/TelegramBot.h"

namespace {

using Action = BotCallback::Action;

// What the journal says a command did, by its panel code.
QString zoneCommandText(quint8 code)
{
    // Any code other than 24, 109 and 111 is journaled with the last text.
    switch (code) {
    case 24:
        return QStringLiteral("Взять ШС");
    case 109:
        return QStringLiteral("Снять ШС");
    case 111:
        return QStringLiteral("Включить ШС");
    default:
        return QStringLiteral("Выключить ШС");
    }
}

QString partCommandText(quint8 code)
{
    // Any code other than 24 is journaled with the second text.
    return code == 24 ? QStringLiteral("Взять раздел") : QStringLiteral("Снять раздел");
}

} // namespace

TelegramInlineMenus::TelegramInlineMenus(const ChatBotInputs &inputs, QObject *parent)
    : QObject(parent), in(inputs)
{
}

void TelegramInlineMenus::slotTlgCallbackQuery(qlonglong chat_id, const QString &data)
{
    // Rights are built afresh from the settings on each press.
    const BotChatRights rights(in.settings, chat_id);
    if (!rights.listed())
        return;
    const BotCallback callback = BotCallback::parse(data);
    switch (callback.action) {
    case Action::None:
        return;
    case Action::MainMenu: {
        const TelegramBot::ButtonRows rows = TelegramMainMenu::tlgMainMenu(rights.hideBits());
        in.bot.showMenu(chat_id, TelegramMainMenu::title(rows), rows);
        return;
    }
    case Action::View:
    case Action::Card:
        show(chat_id, rights, callback);
        return;
    case Action::Chart:
        chart(chat_id, rights, callback);
        return;
    case Action::Snapshot:
        if (rights.takesCamera(quint8(callback.number)))
            emit snapshotWanted(quint8(callback.number), chat_id);
        return;
    // command ignores any action that is not one of its three commands.
    default:
        command(chat_id, rights, callback);
        return;
    }
}

// The view's menu-hide bit blocks it and every card opened from it.
void TelegramInlineMenus::show(qint64 chat, const BotChatRights &rights,
                               const BotCallback &callback)
{
    // The check covers both views and cards, so a hidden view's cards cannot be opened from old
    // buttons either.
    if (rights.hides(callback.view))
        return;
    const BotViewInputs inputs{in.config, in.state, in.cameras, rights, now()};
    if (callback.action == Action::View) {
        draw(chat, BotLists::view(inputs, callback.view, callback.page));
        return;
    }
    // When the card gives nothing, nothing is drawn and the chat gets no answer.
    const std::optional<BotView> card =
        BotCards::card(inputs, callback.view, callback.number, callback.numberText);
    if (card)
        draw(chat, *card);
}

void TelegramInlineMenus::command(qint64 chat, const BotChatRights &rights,
                                  const BotCallback &callback)
{
    const quint16 number = callback.number;
    const QString numberText = QString::number(number);
    switch (callback.action) {
    case Action::ZoneCommand:
        if (!rights.controlsZone(number))
            return;
        // The journal line joins the text and the number with no space, e.g. code 24 for zone 5
        // gives "Взять ШС5"; it is written before the signal is emitted.
        BotJournal::write(in.inLog, chat, zoneCommandText(callback.code) + numberText);
        emit zoneCommand(number, callback.code);
        return;
    case Action::PartCommand:
        // The part number is narrowed to quint8 for the check and the signal alike.
        if (!rights.controlsPart(in.config, quint8(number)))
            return;
        BotJournal::write(in.inLog, chat, partCommandText(callback.code) + numberText);
        emit partCommand(quint8(number), callback.code);
        return;
    case Action::RelayCommand:
        if (!rights.seesRelay(quint8(number)))
            return;
        BotJournal::write(
            in.inLog, chat,
            (callback.on ? QStringLiteral("Вкл. реле") : QStringLiteral("Выкл. реле")) +
                numberText);
        emit relayCommand(quint8(number), callback.on);
        return;
    default:
        return;
    }
}

void TelegramInlineMenus::chart(qint64 chat, const BotChatRights &rights,
                                const BotCallback &callback)
{
    if (!rights.seesZone(callback.number))
        return;
    BotJournal::write(in.inLog, chat,
                      QStringLiteral("Показать график ШС") + QString::number(callback.number));
    // A missing requestChart and one that returns false both give the same reply; on true, the
    // picture arrives later through chartResult.
    if (!in.requestChart || !in.requestChart(chat, callback.number, callback.hours))
        in.bot.sendMessage(chat, QStringLiteral("Нет данных."));
}

void TelegramInlineMenus::chartResult(qint64 chat, const QString &description,
                                      const QByteArray &data)
{
    if (data.isEmpty())
        in.bot.sendMessage(chat, QStringLiteral("Не удалось построить график."));
    else
        in.bot.sendDocument(chat, description, data, ChartToPNG::documentName(now()));
}

void TelegramInlineMenus::draw(qint64 chat, const BotView &view)
{
    in.bot.showMenu(chat, view.text, view.rows);
}

QDateTime TelegramInlineMenus::now() const
{
    // Views, cards and chart document names all take their time from in.clock.
    return in.clock.now();
}
