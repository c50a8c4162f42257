#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

class ConfigC2000PP;
class SimpleFileDB;
class TelegramSettings;

// A chat's live event list: the newest events, oldest first, each with its
// local date and its line with and without the date, as many as the chat
// asked to see. It is kept in memory only and shown as one message that is
// edited as events arrive.
class TelegramEventList {
public:
    static constexpr quint8 maxSize = 50;
    // Records of the event store read, newest first, to fill a new list.
    static constexpr int maxRecordsRead = 1000;

    // size: 1 to maxSize.
    explicit TelegramEventList(quint8 size = 1);

    // The newest events of the store that the chat sees, from the newest
    // maxRecordsRead records.
    static TelegramEventList fromStore(SimpleFileDB &store, const ConfigC2000PP &config,
                                       const TelegramSettings &settings, qint64 chat, quint8 size);

    quint8 size() const { return listSize; }
    int count() const { return dates.size(); }
    // The oldest event goes when the list would exceed its size.
    void append(const QDate &date, const QString &line, const QString &shortLine);

    // The message: " (Нет событий.)" for no event; " [date]" and the lines
    // without date when all fall on one day; else every line with its date.
    // Only the newest lines that fit one message are shown.
    QString text() const;

private:
    QString textFrom(int first) const;

    quint8 listSize;
    QList<QDate> dates;
    QStringList lines;
    QStringList shortLines;
};
