/*
 * Works out which slice of a paged view to show, and the buttons, note and data that go with it.
 */
#include "notify/bot/BotPages.h"

#include "notify/bot/BotCallback.h"

// The page count rounds up and is at least 1. 512 zones at 80 per page make 7 pages, and no
// objects make one empty page. A page out of range is clamped: 0 becomes 1, and 9 becomes 7.
BotPages::BotPages(int count, int pageSize, int page)
    : total(count), size(pageSize), pages(qMax(1, (count + pageSize - 1) / pageSize)),
      current(qBound(1, page, pages))
{
}

QList<QPair<QString, QString>> BotPages::row(TelegramMenuItem view) const
{
    QList<QPair<QString, QString>> buttons;
    // Page 1 gets no back button, and the last page gets no forward button.
    if (current > 1)
        buttons.append({QStringLiteral("◀️ Стр. %1").arg(current - 1),
                        BotCallback::pageData(view, current - 1)});
    if (current < pages)
        buttons.append({QStringLiteral("Стр. %1 ▶️").arg(current + 1),
                        BotCallback::pageData(view, current + 1)});
    return buttons;
}

QString BotPages::note() const
{
    return pages > 1 ? QStringLiteral("\nСтраница %1 из %2").arg(current).arg(pages) : QString();
}

QString BotPages::data(TelegramMenuItem view) const
{
    return BotCallback::pageData(view, current);
}
