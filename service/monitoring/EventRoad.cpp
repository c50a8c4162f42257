#include "service/monitoring/EventRoad.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "core/SimpleFileDB.h"
#include "panel/link/C2000PP.h"

EventRoad::EventRoad(QObject *parent) : QObject(parent)
{
    // The answer comes from the sync thread; it is acted on in this one.
    connect(&durable, &DurableSync::synced, this, &EventRoad::onSynced, Qt::QueuedConnection);
}

void EventRoad::bind(C2000PP &link, SimpleFileDB &store, const Push &pushEvent)
{
    panel = &link;
    clock = &link.linkClock();
    eventStore = &store;
    push = pushEvent;
    refusing = !store.isOpen();
    syncBound = clock->createTimer(this);
    syncBound->setSingleShot(true);
    connect(syncBound, &ClockTimer::timeout, this, &EventRoad::onSyncOverdue);
    // The road says each failed write in its own line, once an event, and
    // a store that will not open once a reason; the reason it did not open
    // at start is in the journal already.
    store.setFailuresReported(false);
    if (!store.isOpen())
        openFailureSaid = store.failure();
    durable.attach(store.handle());
    link.holdAcknowledgements(true);
    connect(&link, &C2000PP::eventReceived, this, &EventRoad::onEvent);
    connect(&link, &C2000PP::eventReadAgain, this, &EventRoad::onReadAgain);
}

void EventRoad::onEvent(const EventC2000PP &received)
{
    event = received;
    record = received.toByteArray();
    index = -1;
    reported = 0;
    refusedSinceMs = -1;
    keep();
    push(index, record);
    emit dispatchDue(received);
}

// The panel presents again the event reported last: its acknowledgement did
// not get through, or its record was not kept. It was already pushed and
// dispatched; its record is written again and synced.
void EventRoad::onReadAgain()
{
    keep();
}

void EventRoad::keep()
{
    ++tries;
    tryMs = clock->monotonicMs();
    ticket = 0;
    overdueTicket = 0;
    syncBound->stop();
    if (!eventStore->isOpen())
        reopen();
    if (!write()) {
        if (eventStore->isOpen())
            refused(WriteFailed,
                    QStringLiteral("не записано в базу событий (%1)").arg(eventStore->failure()));
        else
            refused(StoreClosed, QStringLiteral("не записано: база событий не открыта"));
        return;
    }
    ticket = durable.request();
    if (ticket == 0) {
        refused(SyncFailed, QStringLiteral("не сохранено на диске (нет синхронизации)"));
        return;
    }
    // Until the store refuses the event, its sync may take the whole bound;
    // after a refusal, what is left of it, and the short bound at least.
    const qint64 left =
        refusedSinceMs < 0 ? refusalBoundMs : refusedSinceMs + refusalBoundMs - tryMs;
    syncBound->start(int(refusing ? hungSyncBoundMs : qMax(left, hungSyncBoundMs)));
}

// The new handle goes to the sync thread: the store had none to give it.
// So do the header and names the reopen left unsynced, since this thread
// must not wait on the disk; no sync is answered as done before they are.
void EventRoad::reopen()
{
    if (eventStore->reopen()) {
        openFailureSaid.clear();
        durable.attach(eventStore->handle(), eventStore->takeFoldersToSync());
        return;
    }
    const QString why = eventStore->failure();
    if (why.isEmpty() || why == openFailureSaid)
        return;
    openFailureSaid = why;
    qCritical("[EventRoad] База событий не открывается: %s", qUtf8Printable(why));
}

// At its index once it has one: a failed sync may have dropped the bytes
// written before it, and only a sync after a write proves the record.
bool EventRoad::write()
{
    if (index >= 0)
        return eventStore->writeRecord(index, record);
    index = eventStore->append(record);
    return index >= 0;
}

void EventRoad::onSynced(quint64 through, bool ok, const QString &error)
{
    // Its event is acknowledged already: the answer tells only whether the
    // store works again.
    if (overdueTicket != 0 && through >= overdueTicket) {
        overdueTicket = 0;
        if (ok)
            storeWorks();
        return;
    }
    if (ticket == 0 || through < ticket)
        return;
    ticket = 0;
    syncBound->stop();
    if (!ok) {
        refused(SyncFailed, QStringLiteral("не сохранено на диске (%1)").arg(error));
        return;
    }
    storeWorks();
    answer(true);
}

// The sync of the held event has not returned: the disk may never answer,
// and the panel must not keep the alarms behind the event for that.
void EventRoad::onSyncOverdue()
{
    if (ticket == 0)
        return;
    overdueTicket = ticket;
    ticket = 0;
    refused(SyncHung, QStringLiteral("не сохранено на диске (синхронизация не завершилась за %1 с)")
                          .arg(syncBound->interval() / 1000));
}

void EventRoad::storeWorks()
{
    if (refusing || reported != 0) {
        qCritical("[EventRoad] База событий снова принимает записи: событие записано под "
                  "индексом %d и сохранено на диске, %s",
                  index, qUtf8Printable(described()));
    }
    // A later refusal of the same event is another outage, said anew and
    // given the whole bound.
    reported = 0;
    refusedSinceMs = -1;
    refusing = false;
}

void EventRoad::refused(Refusal cause, const QString &reason)
{
    if (refusing) {
        acknowledgeUnstored(QStringLiteral("Событие %1").arg(reason));
        return;
    }
    if (refusedSinceMs < 0)
        refusedSinceMs = tryMs;
    const qint64 waited = clock->monotonicMs() - refusedSinceMs;
    if (waited < refusalBoundMs) {
        reportOnce(cause, QStringLiteral("Событие %1, панели не подтверждено").arg(reason));
        answer(false);
        return;
    }
    refusing = true;
    acknowledgeUnstored(QStringLiteral("База событий не принимает запись %1 с: событие %2")
                            .arg(QString::number(waited / 1000), reason));
}

// The event is already pushed and dispatched, or is about to be; the panel
// may forget it now that the journal holds its whole record.
void EventRoad::acknowledgeUnstored(const QString &what)
{
    reportOnce(AcknowledgedUnstored, what + QStringLiteral(", подтверждено панели без записи"));
    answer(true);
}

// Queued: a refusal may come while the link is still handing the event
// over, and a new event is pushed and dispatched before it is acknowledged.
// An answer overtaken by a later try of the event is dropped.
void EventRoad::answer(bool acknowledge)
{
    const quint64 answeredTry = tries;
    QMetaObject::invokeMethod(
        this,
        [this, answeredTry, acknowledge] {
            if (answeredTry != tries)
                return;
            if (acknowledge)
                panel->eventStored();
            else
                panel->eventNotStored();
        },
        Qt::QueuedConnection);
}

void EventRoad::reportOnce(Refusal cause, const QString &what)
{
    if (reported & cause)
        return;
    reported |= cause;
    qCritical("[EventRoad] %s: %s", qUtf8Printable(what), qUtf8Printable(described()));
}

QString EventRoad::described() const
{
    return QStringLiteral("код %1, номер %2, раздел %3, пользователь %4, время %5, запись %6")
        .arg(event.code)
        .arg(event.number)
        .arg(event.part)
        .arg(event.user)
        .arg(event.dateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")))
        .arg(QString::fromLatin1(record.toHex()));
}
