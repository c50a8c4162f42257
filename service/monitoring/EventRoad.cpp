#include "service/monitoring/EventRoad.h"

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
    eventStore = &store;
    push = pushEvent;
    durable.attach(store.handle());
    link.holdAcknowledgements(true);
    connect(&link, &C2000PP::eventReceived, this, &EventRoad::onEvent);
    connect(&link, &C2000PP::eventReadAgain, this, &EventRoad::onReadAgain);
}

void EventRoad::onEvent(const EventC2000PP &received)
{
    event = received;
    record = received.toByteArray();
    failureReported = false;
    store();
    askForSync();
    push(index, record);
    emit dispatchDue(received);
}

// The panel presents again the event reported last: its acknowledgement did
// not get through, or its record was not kept. Whatever is missing is done
// again; the event was already pushed and dispatched.
void EventRoad::onReadAgain()
{
    if (index < 0 && !record.isEmpty())
        store();
    askForSync();
}

void EventRoad::store()
{
    index = eventStore->append(record);
    if (index < 0)
        reportOnce(QStringLiteral("не записано в базу событий"));
}

void EventRoad::askForSync()
{
    ticket = durable.request();
    // No file to sync: the link reads the event again later.
    if (ticket == 0)
        QMetaObject::invokeMethod(panel, &C2000PP::eventNotStored, Qt::QueuedConnection);
}

void EventRoad::onSynced(quint64 through, bool ok, const QString &error)
{
    if (ticket == 0 || through < ticket)
        return;
    ticket = 0;
    if (ok && index >= 0) {
        panel->eventStored();
        return;
    }
    if (!ok)
        reportOnce(QStringLiteral("не сохранено на диске (%1)").arg(error));
    panel->eventNotStored();
}

// Once an event: the link reads it again for as long as the disk refuses.
void EventRoad::reportOnce(const QString &why)
{
    if (failureReported)
        return;
    failureReported = true;
    qCritical("[EventRoad] Событие %s, панели не подтверждено: код %u, номер %u, раздел %u, "
              "пользователь %u, время %s, запись %s",
              qUtf8Printable(why), event.code, event.number, event.part, event.user,
              qUtf8Printable(event.dateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))),
              record.toHex().constData());
}
