#include "notify/bot/ChatNameBook.h"

#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

#include <algorithm>

ChatNameBook::ChatNameBook(TelegramChatNames &names, const TelegramSettings &settings,
                           QObject *parent)
    : QObject(parent), book(names), settings(settings)
{
}

void ChatNameBook::updateChatName(qlonglong chat, const QString &first_name,
                                  const QString &last_name)
{
    const QString name = first_name + QLatin1Char(' ') + last_name;
    const auto known = book.names.constFind(chat);
    if (known != book.names.constEnd() && *known == name)
        return;
    book.names.insert(chat, name);
    keepNewestStrangers(chat);
    // A failed write is reported by the store; the name still counts.
    book.save();
    emit chatNameChanged(chat, name);
}

// Names of chats outside the list that were not named since the start (a
// chat taken off the list) count as older than any named since.
void ChatNameBook::keepNewestStrangers(qint64 chat)
{
    if (settings.chats.contains(chat))
        return;
    const auto isStranger = [this](qint64 id) {
        return book.names.contains(id) && !settings.chats.contains(id);
    };
    strangers.removeOne(chat);
    strangers.append(chat);
    strangers.erase(std::remove_if(strangers.begin(), strangers.end(),
                                   [&isStranger](qint64 id) { return !isStranger(id); }),
                    strangers.end());
    QList<qint64> oldestFirst;
    for (auto entry = book.names.cbegin(); entry != book.names.cend(); ++entry) {
        if (isStranger(entry.key()) && !strangers.contains(entry.key()))
            oldestFirst.append(entry.key());
    }
    oldestFirst.append(strangers);
    while (oldestFirst.size() > maxStrangers) {
        const qint64 oldest = oldestFirst.takeFirst();
        book.names.remove(oldest);
        strangers.removeOne(oldest);
    }
}
