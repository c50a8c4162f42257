#pragma once

#include "core/DurableSync.h"
#include "panel/model/EventC2000PP.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class C2000PP;
class Clock;
class ClockTimer;
class SimpleFileDB;

// The road of a panel event, in the order it takes:
// 1. the record is appended to the event store (written, not yet synced);
// 2. a sync of the store is asked for; it runs off the worker thread while
//    the rest goes on;
// 3. message 12 with the index the store gave goes to every monitoring client;
// 4. the event goes to its recipients (dispatchDue: mail, SMS, the chats);
// 5. once the sync has returned, the panel link acknowledges the event; only
//    then does the panel forget it and present the next one.
// Nothing on the way waits for the disk.
//
// A store that refuses the record (a full disk, a file-size limit, a
// read-only disk, a failed sync) does not hold up the alarms: the event is
// pushed and dispatched all the same, with index -1 when it was not written.
// It stays unacknowledged in the panel, which the link reads again now and
// then; each time the record is written again at its index before the next
// sync is asked for, since a failed sync may have dropped what was written
// and a sync after it proves nothing by itself. Once the store has refused
// the event for refusalBoundMs of link time, counted from its first refusal
// (an event whose record waited on the disk through a link outage has not
// been refused meanwhile), the event is acknowledged unstored, its
// whole record in the journal, and so is every later event the store
// refuses, at its first try, until a record is written and synced again.
// A sync that has not returned by then (a dead disk, a hung network or USB
// drive) counts as a refusal; while refusing, a try's sync gets
// hungSyncBoundMs, so a sync thread stuck in the kernel costs each later
// alarm that much, never more. A store that could not be opened, or could
// not take its header, refuses from the start and is opened again at each
// try; the first record written and synced in it brings the
// acknowledgement back.
class EventRoad : public QObject {
    Q_OBJECT
public:
    // Message 12 for every monitoring client: the index and the record.
    using Push = std::function<void(int index, const QByteArray &record)>;

    // How long an event waits, unacknowledged, for a store that refuses it.
    static constexpr qint64 refusalBoundMs = 10000;
    // How long a try's sync may take once the store refuses: a sync of one
    // record takes milliseconds on a sound disk and well under a second on a
    // slow flash card, so a second passes only a sync that is stuck, and it
    // delays the panel's next event by no more than that.
    static constexpr qint64 hungSyncBoundMs = 1000;

    explicit EventRoad(QObject *parent = nullptr);

    // Takes the panel link's events from now on and holds their
    // acknowledgements until their records are on the disk.
    void bind(C2000PP &panel, SimpleFileDB &store, const Push &push);

    // The store's sync thread; stopped, within its bound, when the road is
    // destroyed.
    DurableSync durable;

signals:
    // Step 4, after the event is stored, its sync asked for and pushed.
    void dispatchDue(const EventC2000PP &event);

private slots:
    void onEvent(const EventC2000PP &received);
    void onReadAgain();
    void onSynced(quint64 ticket, bool ok, const QString &error);
    void onSyncOverdue();

private:
    // What kept a record off the disk; each is said once an event.
    enum Refusal : quint8 {
        StoreClosed = 1,
        WriteFailed = 2,
        SyncFailed = 4,
        SyncHung = 8,
        // Not a cause: the event was acknowledged unstored.
        AcknowledgedUnstored = 16,
    };

    void keep();
    void reopen();
    bool write();
    void refused(Refusal cause, const QString &reason);
    void storeWorks();
    void acknowledgeUnstored(const QString &what);
    void answer(bool acknowledge);
    void reportOnce(Refusal cause, const QString &what);
    QString described() const;

    C2000PP *panel = nullptr;
    Clock *clock = nullptr;
    SimpleFileDB *eventStore = nullptr;
    Push push;
    // The store refused an event for the whole bound, and nothing has been
    // written and synced since: events are acknowledged at their first try.
    bool refusing = false;
    // Runs while a try's sync is awaited: past it the sync counts as refused.
    ClockTimer *syncBound = nullptr;
    // The sync still owed for the event acknowledged unstored last because
    // its sync did not return (0: none, or a try came since): when it
    // returns on the disk, the store works again.
    quint64 overdueTicket = 0;
    // Why the store did not open, as said last: said again only when it
    // changes, not at each try.
    QString openFailureSaid;

    // The event whose acknowledgement waits: its record, the index it got
    // (-1 while not written), the link time its last try began at, the time
    // of the try the store first refused since it last worked (-1: none),
    // the sync that answers for it (0: none), the tries made (an answer
    // belongs to the last), and the refusals said of it.
    EventC2000PP event;
    QByteArray record;
    int index = -1;
    qint64 tryMs = 0;
    qint64 refusedSinceMs = -1;
    quint64 ticket = 0;
    quint64 tries = 0;
    quint8 reported = 0;
};
