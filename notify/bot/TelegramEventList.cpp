/*
 * Builds the bounded list of event lines that one chat's message shows and renders it as text.
 * fromStore walks the store from its newest record backwards, keeps the events the chat's filter
 * passes and hands them to append oldest first. append keeps three parallel lists (dates, full
 * lines, short lines) the same length and drops the oldest entry past listSize. text looks for the
 * longest run of newest entries that fits the bot's text limit, and textFrom picks the dated or
 * the undated form for that run.
 */
#include "notify/bot/TelegramEventList.h"

#include "core/SimpleFileDB.h"
#include "notify/bot/BotWording.h"
#include "notify/dispatch/EventFilter.h"
#include "notify/dispatch/EventText.h"
#include "panel/model/EventC2000PP.h"
#include "panel/model/EventVocabulary.h"

#include <QLocale>

#include <algorithm>

// qBound clamps the size: 0 becomes 1, and anything above maxSize, such as 200, becomes 50.
TelegramEventList::TelegramEventList(quint8 size) : listSize(qBound<quint8>(1, size, maxSize)) {}

TelegramEventList TelegramEventList::fromStore(SimpleFileDB &store, const ConfigC2000PP &config,
                                               const TelegramSettings &settings, qint64 chat,
                                               quint8 size)
{
    TelegramEventList list(size);
    QList<EventC2000PP> newestFirst;
    const int last = store.count - 1;
    // The loop stops on an empty store (count 0 gives last -1), after maxRecordsRead records
    // (count 5000 reads indices 4999 down to 4000), or once the list is full; records that cannot
    // be read also count towards that limit.
    for (int index = last;
         index >= 0 && index > last - maxRecordsRead && newestFirst.size() < list.listSize;
         --index) {
        const QByteArray bytes = store.record(index);
        // A record that cannot be read is no event.
        if (bytes.size() < EventC2000PP::recordSize)
            continue;
        EventC2000PP event;
        event.fromByteArray(bytes);
        if (EventFilter(event).chatSees(settings, chat))
            newestFirst.append(event);
    }
    // newestFirst never holds more than listSize events, so appending them oldest first drops
    // nothing.
    std::reverse(newestFirst.begin(), newestFirst.end());
    for (const EventC2000PP &event : qAsConst(newestFirst))
        list.append(event.dateTime().date(), EventText::listLine(event, config),
                    EventText::shortListLine(event, config));
    return list;
}

void TelegramEventList::append(const QDate &date, const QString &line, const QString &shortLine)
{
    dates.append(date);
    lines.append(line);
    shortLines.append(shortLine);
    // All three lists grow together, so checking dates alone keeps them in step.
    if (dates.size() > listSize) {
        dates.removeFirst();
        lines.removeFirst();
        shortLines.removeFirst();
    }
}

QString TelegramEventList::text() const
{
    if (dates.isEmpty())
        return QStringLiteral(" (Нет событий.)");
    // The first start that fits keeps the most events. Dropping the oldest can also switch the
    // form: with three events over two days, dropping the first may leave one day and bring in the
    // header with short lines.
    for (int first = 0; first < dates.size(); ++first) {
        const QString shown = textFrom(first);
        if (shown.size() <= BotWording::maxText)
            return shown;
    }
    // Not even the newest line fits: it is cut.
    return BotWording::fitted(textFrom(dates.size() - 1));
}

// The events from `first` on; the form follows the dates of those shown.
QString TelegramEventList::textFrom(int first) const
{
    const QList<QDate> shown = dates.mid(first);
    // shown is never empty here, because every caller passes first below dates.size().
    const bool oneDay = std::all_of(shown.begin(), shown.end(),
                                    [&shown](const QDate &date) { return date == shown.first(); });
    QString text;
    if (oneDay)
        text = QStringLiteral(" [%1]").arg(
            QLocale::c().toString(shown.first(), QLatin1String(EventVocabulary::dateFormat)));
    // chosen is the whole list, not the tail, so the loop indexes it from first.
    const QStringList &chosen = oneDay ? shortLines : lines;
    for (int i = first; i < chosen.size(); ++i)
        text += QLatin1Char('\n') + chosen.at(i);
    return text;
}
