/*
 * Answers each text message of a chat. The sender's name is recorded first, whoever the sender is;
 * a chat off the recipient list gets at most one refusal a minute. A listed chat's command is
 * journaled, except /start, and then answered. Live event lists are kept in eventLists by chat;
 * liveListEvent grows an open list and edits its message in place.
 */
#include "notify/bot/TelegramConversation.h"

#include "core/AppGlobals.h"
#include "core/Clock.h"
#include "notify/bot/BotChatRights.h"
#include "notify/bot/BotCommand.h"
#include "notify/bot/BotJournal.h"
#include "notify/bot/ChatNameBook.h"
#include "notify/bot/TelegramMainMenu.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/TelegramSettings.h"

namespace {

const char refusal[] = "❌ Вы не в списке адресатов бота.";
// The window within which a chat is refused only once.
constexpr qint64 refusalIntervalSecs = 60;

// %1 takes the application version.
const char helpText[] =
    "📟 Бот ZELVAN %1. Доступные команды:\n"
    "🔹/start - показать клавиатуру команд (автоматически отображается при запуске бота);\n"
    "🔹/menu - показать меню;\n"
    "🔹/n - показать отдельный, автоматически обновляемый список из n последних событий;\n"
    "🔹/stop - остановить обновление отдельного списка событий;\n"
    "🔹/help - показать эту справку.\n"
    "Регистр не имеет значения.";

// The single row of five buttons that the reply keyboard shows after /start.
const QList<QByteArrayList> replyKeyboard{{"/menu", "/10", "/20", "/stop", "/help"}};

} // namespace

TelegramConversation::TelegramConversation(const ChatBotInputs &inputs, ChatNameBook &names,
                                           QObject *parent)
    : QObject(parent), in(inputs), names(names)
{
}

void TelegramConversation::slotTlgMessageReceived(qlonglong chat_id, const QString &msg,
                                                  const QString &first_name,
                                                  const QString &last_name)
{
    // This runs before the rights check, so strangers' ids reach the name book too.
    names.updateChatName(chat_id, first_name, last_name);
    const BotChatRights rights(in.settings, chat_id);
    if (!rights.listed()) {
        if (refusalDue(chat_id))
            in.bot.sendRefusal(chat_id, QString::fromUtf8(refusal));
        return;
    }
    const BotCommand command = BotCommand::parse(msg);
    if (command.kind != BotCommand::Kind::None && command.kind != BotCommand::Kind::Start)
        BotJournal::write(in.inLog, chat_id, msg);
    switch (command.kind) {
    case BotCommand::Kind::Help:
        in.bot.sendMessage(chat_id, QString::fromUtf8(helpText).arg(
                                        QLatin1String(AppGlobals::applicationVersion)));
        break;
    case BotCommand::Kind::Start:
        in.bot.sendReplyKeyboard(chat_id, QStringLiteral("Бот работает."), replyKeyboard);
        break;
    case BotCommand::Kind::Menu: {
        const TelegramBot::ButtonRows rows = TelegramMainMenu::tlgMainMenu(rights.hideBits());
        in.bot.sendMenu(chat_id, TelegramMainMenu::title(rows), rows);
        break;
    }
    case BotCommand::Kind::Stop:
        // Closes the live list without a reply; later events no longer reach this chat.
        eventLists.remove(chat_id);
        break;
    case BotCommand::Kind::Count:
        // count is at most 50 here, so narrowing it to quint8 loses nothing.
        showEvents(chat_id, quint8(command.count));
        break;
    case BotCommand::Kind::None:
        break;
    }
}

// A stranger who keeps writing is told once a minute: its flood must not
// become a flood of answers that the alarms wait behind.
bool TelegramConversation::refusalDue(qint64 chat)
{
    const QDateTime time = now();
    // A clock set back does not silence a chat for the time it went back.
    while (!refusals.isEmpty() && qAbs(refusals.head().first.secsTo(time)) >= refusalIntervalSecs)
        refused.remove(refusals.dequeue().second);
    // A chat refused within the window gets no answer, and its entry is not renewed. It is told
    // again one minute after its first refusal.
    if (refused.contains(chat))
        return false;
    refused.insert(chat);
    refusals.enqueue({time, chat});
    return true;
}

QDateTime TelegramConversation::now() const
{
    return in.clock.now();
}

// A list of the size asked for is sent again as it stands; one of another
// size is filled from the store anew.
void TelegramConversation::showEvents(qint64 chat, quint8 count)
{
    // A chat without a list has size 0, which never equals a parsed count of 1 to 50. Its first
    // "/n" therefore always builds a list from the store.
    if (eventListSize(chat) != count)
        eventLists.insert(
            chat, TelegramEventList::fromStore(in.eventStore, in.config, in.settings, chat, count));
    // A requested list is always sent as a new message.
    sendTlgEventList(chat, true);
}

void TelegramConversation::liveListEvent(qint64 chat, const QDate &date, const QString &line,
                                         const QString &shortLine)
{
    const auto list = eventLists.find(chat);
    if (list == eventLists.end())
        return;
    // Only chats that opened a list get events. The list's message is then edited rather than sent
    // anew.
    list->append(date, line, shortLine);
    sendTlgEventList(chat, false);
}

void TelegramConversation::sendTlgEventList(qint64 chat, bool sendNew)
{
    in.bot.updateListMessage(chat, eventLists.value(chat).text(), sendNew);
}

quint8 TelegramConversation::eventListSize(qint64 chat) const
{
    const auto list = eventLists.constFind(chat);
    return list == eventLists.constEnd() ? 0 : list->size();
}
