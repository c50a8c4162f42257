// A chat's live event list: the newest events up to its size, one date
// header when they all fall on one day, and never more than one message
// takes; filled anew from the event store with what the chat sees, from
// the newest thousand records only.
#include "core/SimpleFileDB.h"
#include "notify/bot/BotWording.h"
#include "notify/bot/TelegramEventList.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "settings/TelegramSettings.h"

#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

// The chat whose hidden zones and relays fromStore and onlyTheNewestRecordsRead set.
constexpr qint64 chat = 1001;
const QDate today(2025, 6, 15);

// The relay flag marks the number as a relay; in the list text these appear as "Рл N" rather than
// "ШС N".
EventC2000PP record(quint8 code, quint16 number, const QDateTime &time, bool relay = false)
{
    EventC2000PP made;
    made.code = code;
    made.number = number;
    made.time = quint32(time.toSecsSinceEpoch());
    made.flags = relay ? EventC2000PP::flagRelay : 0;
    return made;
}

} // namespace

// Covers the list on its own: its text, how much of it fits in one message, and how fromStore
// fills it from a store file.
class tst_TelegramEventList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void text_data();
    void text();
    void newestLinesThatFit_data();
    void newestLinesThatFit();
    void fromStore_data();
    void fromStore();
    void onlyTheNewestRecordsRead();

private:
    // A store of the events, oldest first.
    bool writeStore(const QList<EventC2000PP> &events);

    // Shared by every test; each store written into it gets its own file.
    QTemporaryDir dir;
    QString storePath;
};

void tst_TelegramEventList::initTestCase()
{
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(dir.isValid());
}

// Writes a file that fromStore's SimpleFileDB opens: a one-byte header holding the record size,
// then the records as given.
bool tst_TelegramEventList::writeStore(const QList<EventC2000PP> &events)
{
    // The name carries the current milliseconds.
    storePath =
        dir.filePath(QStringLiteral("store%1.bin").arg(QDateTime::currentMSecsSinceEpoch()));
    QByteArray bytes(1, char(EventC2000PP::recordSize));
    for (const EventC2000PP &made : events)
        bytes += made.toByteArray();
    QFile file(storePath);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

void tst_TelegramEventList::text_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<QDate>>("dates");
    QTest::addColumn<QString>("text");
    const QDate yesterday = today.addDays(-1);
    // An empty list still produces a text.
    QTest::newRow("no event") << 10 << QList<QDate>() << " (Нет событий.)";
    // All lines on one day: one " [dd.mm.yyyy]" header, then the short lines without their date.
    QTest::newRow("one day: a header and times")
        << 10 << QList<QDate>{today, today} << " [15.06.2025]\nshort 0\nshort 1";
    // Dates differ: the text starts with a line break and uses the full lines.
    QTest::newRow("two days: every line its date")
        << 10 << QList<QDate>{yesterday, today} << "\nline 0\nline 1";
    // Four events into a list of three drop yesterday's, so the three left share one day and get
    // the header form.
    QTest::newRow("the oldest dropped beyond the size")
        << 3 << QList<QDate>{yesterday, today, today, today}
        << " [15.06.2025]\nshort 1\nshort 2\nshort 3";
}

void tst_TelegramEventList::text()
{
    QFETCH(int, size);
    QFETCH(QList<QDate>, dates);
    QFETCH(QString, text);
    TelegramEventList list{quint8(size)};
    for (int i = 0; i < dates.size(); ++i)
        list.append(dates.at(i), QStringLiteral("line %1").arg(i),
                    QStringLiteral("short %1").arg(i));
    QCOMPARE(list.text(), text);
    // The count is capped at the list's size: three of four in the last row.
    QCOMPARE(list.count(), qMin(size, dates.size()));
}

void tst_TelegramEventList::newestLinesThatFit_data()
{
    QTest::addColumn<bool>("oneDay");
    QTest::addColumn<int>("length");
    QTest::newRow("50 long lines of two days") << false << 150;
    QTest::newRow("50 long lines of one day") << true << 150;
    QTest::newRow("lines longer than a message") << true << 5000;
}

// Only the newest lines that fit are shown, in order; the list keeps them
// all.
void tst_TelegramEventList::newestLinesThatFit()
{
    QFETCH(bool, oneDay);
    QFETCH(int, length);
    TelegramEventList list(50);
    // Long filler makes only the newest lines fit in one message.
    const QString filler(length, QChar(0x0416));
    for (int i = 0; i < 50; ++i)
        list.append(oneDay || i % 2 ? today : today.addDays(-1),
                    QStringLiteral("%1 line ").arg(i) + filler,
                    QStringLiteral("%1 short ").arg(i) + filler);
    QCOMPARE(list.count(), 50);
    const QString text = list.text();
    QVERIFY(text.size() <= BotWording::maxText);
    QStringList lines = text.split('\n');
    QCOMPARE(lines.takeFirst(), oneDay ? QStringLiteral(" [15.06.2025]") : QString());
    // One line longer than a whole message: the newest short line is shown cut, with "…" on the
    // last line.
    if (length > BotWording::maxText) {
        QVERIFY(lines.first().startsWith(QStringLiteral("49 short ")));
        QCOMPARE(lines.last(), QStringLiteral("…"));
        return;
    }
    const int first = 50 - lines.size();
    QVERIFY(first > 0);
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY(lines.at(i).startsWith(
            QStringLiteral("%1 %2 ").arg(first + i).arg(oneDay ? "short" : "line")));
    // One line more would not have fitted.
    QVERIFY(text.size() + length + 10 > BotWording::maxText);
}

void tst_TelegramEventList::fromStore_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("objects");
    // Of the seven visible events, the three newest: zone 8, relay 4, zone 10.
    QTest::newRow("the newest, oldest first") << 3 << QStringList{"ШС 8", "Рл 4", "ШС 10"};
    QTest::newRow("all there are")
        << 50 << QStringList{"ШС 1", "Рл 3", "ШС 4", "Рл 5", "ШС 8", "Рл 4", "ШС 10"};
}

// Events of the chat's hidden zone 5 and hidden relay 2 are left out, the
// same number as a relay or a zone does not count; an event of no object
// is shown.
void tst_TelegramEventList::fromStore()
{
    QFETCH(int, size);
    QFETCH(QStringList, objects);
    const QDateTime at(today, QTime(10, 0));
    // Zone 5 and relay 2 are hidden for chat; relay 5 and the other zones stay, so seven of the
    // eleven records remain.
    QVERIFY(writeStore({record(24, 1, at), record(24, 5, at), record(128, 2, at, true),
                        record(128, 3, at, true), record(24, 4, at), record(24, 5, at),
                        record(128, 5, at, true), record(109, 2, at, true), record(24, 8, at),
                        record(128, 4, at, true), record(24, 10, at)}));
    SimpleFileDB store;
    QVERIFY(store.openFile(storePath, EventC2000PP::recordSize));
    TelegramSettings settings;
    settings.hiddenZones.insert(chat, {5});
    settings.hiddenRelays.insert(chat, {2});
    const TelegramEventList list =
        TelegramEventList::fromStore(store, ConfigC2000PP(), settings, chat, quint8(size));
    QStringList lines = list.text().split('\n');
    // All records share one time and day, so a single date header leads.
    QCOMPARE(lines.takeFirst(), QStringLiteral(" [15.06.2025]"));
    QCOMPARE(list.count(), objects.size());
    // Every remaining line of the text is an event; there are no others.
    QCOMPARE(lines.size(), objects.size());
    // Lines without their date, each naming its object.
    for (int i = 0; i < objects.size(); ++i)
        QVERIFY2(lines.at(i).contains(QStringLiteral("[10:00:00] ")) &&
                     lines.at(i).contains(objects.at(i)),
                 qPrintable(list.text()));
}

// 5000 records whose newest 1000 are of a hidden zone: nothing, though
// older records would pass.
void tst_TelegramEventList::onlyTheNewestRecordsRead()
{
    const QDateTime at(today, QTime(10, 0));
    QList<EventC2000PP> events;
    for (int i = 0; i < 5000; ++i)
        events << record(24, i < 4000 ? 1 : 5, at);
    QVERIFY(writeStore(events));
    SimpleFileDB store;
    QVERIFY(store.openFile(storePath, EventC2000PP::recordSize));
    TelegramSettings settings;
    settings.hiddenZones.insert(chat, {5});
    TelegramEventList list =
        TelegramEventList::fromStore(store, ConfigC2000PP(), settings, chat, 10);
    // Only the newest 1000 records are read, all of them hidden zone 5, so the list is empty even
    // with 4000 visible records behind them.
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.text(), QStringLiteral(" (Нет событий.)"));

    settings.hiddenZones.clear();
    list = TelegramEventList::fromStore(store, ConfigC2000PP(), settings, chat, 10);
    // With nothing hidden, ten of the newest records fill the list.
    QCOMPARE(list.count(), 10);

    SimpleFileDB empty;
    // A store file with no records gives the same empty-list text.
    QVERIFY(empty.openFile(dir.filePath("empty.bin"), EventC2000PP::recordSize));
    QCOMPARE(TelegramEventList::fromStore(empty, ConfigC2000PP(), settings, chat, 10).text(),
             QStringLiteral(" (Нет событий.)"));
}

// Runs without a GUI, as the list and the store need only QtCore.
QTEST_GUILESS_MAIN(tst_TelegramEventList)
#include "tst_telegrameventlist.moc"
