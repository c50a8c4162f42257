#pragma once

#include "notify/bot/TelegramMenuItem.h"
#include "notify/telegram/TelegramBot.h"

#include <QString>

// One page of a view whose objects would not fit one keyboard or one
// message: a panel of 512 zones is shown a page at a time, with buttons to
// the pages beside it. A page beyond the last (a button from before the
// panel's configuration changed) shows the last one.
class BotPages {
public:
    BotPages(int count, int pageSize, int page);

    int page() const { return current; }
    int pageCount() const { return pages; }
    // The objects of this page: indexes first() to end() - 1.
    int first() const { return (current - 1) * size; }
    int end() const { return qMin(total, current * size); }

    // The buttons to the previous and the next page; none for a view of one
    // page.
    QList<QPair<QString, QString>> row(TelegramMenuItem view) const;
    // "\nСтраница N из M" for a view of more than one page, else empty.
    QString note() const;
    // The data that shows this page again.
    QString data(TelegramMenuItem view) const;

    // The page that holds the object at that index.
    static int pageOf(int index, int pageSize) { return index / pageSize + 1; }

private:
    int total;
    int size;
    int pages;
    int current;
};
