#pragma once

#include "core/DurableSync.h"
#include "panel/model/EventC2000PP.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class C2000PP;
class SimpleFileDB;

// The road of a panel event, in the order it takes:
// 1. the record is appended to the event store (written, not yet synced);
// 2. a sync of the store is asked for; it runs off the worker thread while
//    the rest goes on;
// 3. message 12 with the index the store gave goes to every monitoring client;
// 4. the event goes to its recipients (dispatchDue: mail, SMS, the chats);
// 5. once the sync has returned, the panel link acknowledges the event; only
//    then does the panel forget it and present the next one.
// Nothing on the way waits for the disk. An event whose record could not be
// written or synced is not acknowledged: the panel keeps it, the link reads
// it again, and as a repeat it is neither pushed nor dispatched again; the
// road writes what is missing and syncs again.
class EventRoad : public QObject {
    Q_OBJECT
public:
    // Message 12 for every monitoring client: the index and the record.
    using Push = std::function<void(int index, const QByteArray &record)>;

    explicit EventRoad(QObject *parent = nullptr);

    // Takes the panel link's events from now on and holds their
    // acknowledgements until their records are on the disk.
    void bind(C2000PP &panel, SimpleFileDB &store, const Push &push);

    // The store's sync thread; joined when the road is destroyed.
    DurableSync durable;

signals:
    // Step 4, after the event is stored, its sync asked for and pushed.
    void dispatchDue(const EventC2000PP &event);

private slots:
    void onEvent(const EventC2000PP &received);
    void onReadAgain();
    void onSynced(quint64 ticket, bool ok, const QString &error);

private:
    void store();
    void askForSync();
    void reportOnce(const QString &why);

    C2000PP *panel = nullptr;
    SimpleFileDB *eventStore = nullptr;
    Push push;

    // The event whose acknowledgement waits: its record, the index it got
    // (-1 while not written) and the sync that answers for it (0: none).
    EventC2000PP event;
    QByteArray record;
    int index = -1;
    quint64 ticket = 0;
    bool failureReported = false;
};
