#include "notify/gsm/SmsConcatenation.h"

#include "core/Clock.h"

bool SmsConcatenation::add(const Part &part, QString &text, QDateTime &time)
{
    const qint64 now = clock.monotonicMs();
    dropStale(now);
    const Key key(part.sender, part.reference, part.total);
    auto found = messages.find(key);
    if (found == messages.end()) {
        if (messages.size() >= maxMessages)
            dropOldest();
        found = messages.insert(key, Message{now, {}, {}});
    }
    Message &message = found.value();
    message.texts.insert(part.sequence, part.text);
    if (part.sequence == part.total)
        message.lastTime = part.time;
    if (message.texts.size() < part.total)
        return false;
    text.clear();
    for (const QString &piece : qAsConst(message.texts))
        text += piece;
    time = message.lastTime;
    messages.erase(found);
    return true;
}

void SmsConcatenation::dropStale(qint64 now)
{
    for (auto it = messages.begin(); it != messages.end();) {
        if (now - it->started <= maxAgeMs) {
            ++it;
            continue;
        }
        qCritical("[SmsConcatenation::dropStale] Длинное SMS от %s (ссылка %u) отброшено: за сутки "
                  "пришло %d частей из %u",
                  std::get<0>(it.key()).constData(), std::get<1>(it.key()), it->texts.size(),
                  std::get<2>(it.key()));
        it = messages.erase(it);
    }
}

void SmsConcatenation::dropOldest()
{
    auto oldest = messages.begin();
    for (auto it = messages.begin(); it != messages.end(); ++it) {
        if (it->started < oldest->started)
            oldest = it;
    }
    qCritical("[SmsConcatenation::dropOldest] Длинное SMS от %s (ссылка %u) отброшено: собирается "
              "больше %d сообщений",
              std::get<0>(oldest.key()).constData(), std::get<1>(oldest.key()), maxMessages);
    messages.erase(oldest);
}
