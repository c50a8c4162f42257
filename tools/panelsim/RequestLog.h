#pragma once

#include "tools/panelsim/FaultPlan.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <optional>

// Every request the panel received, in arrival order, with what became of
// it. Times are nanoseconds on one monotonic clock that starts with the
// log. The log also watches the one-request-at-a-time rule of the panel
// interface: a request that arrives while the reply to an earlier one has
// not gone out yet is marked `overlapped`, and overlapSeen() stays true from
// then on. The log keeps the latest 100000 entries; total() and the overlap
// figures cover every request since the start (or the last clear()).
class RequestLog : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Pending,   // still being answered
        Answered,  // a normal reply went out
        Exception, // an exception reply went out
        Silent,    // no reply on purpose (a fault, a broadcast)
        Dropped,   // the connection was closed instead of a reply
        OtherUnit, // addressed to another unit: not this panel's business
        Invalid,   // the PDU could not be understood; answered with an exception
    };

    struct Entry {
        quint64 serial = 0;
        qint64 receivedNs = 0;
        // -1 until a reply went out (or never, for silent outcomes).
        qint64 repliedNs = -1;
        QString transport;
        quint8 unit = 0;
        quint8 function = 0;
        int address = -1;
        int count = 0;
        // Values written (coils as 0 or 1).
        QVector<quint16> values;
        Outcome outcome = Outcome::Pending;
        quint8 exceptionCode = 0;
        std::optional<FaultPlan::Kind> fault;
        bool overlapped = false;
    };

    explicit RequestLog(QObject *parent = nullptr);

    qint64 nowNs() const { return clock.nsecsElapsed(); }

    // Used by the request core.
    quint64 begin(const Entry &entry);
    void finish(quint64 serial, Outcome outcome, quint8 exceptionCode = 0);
    void markFault(quint64 serial, FaultPlan::Kind kind);
    // A request that is not this panel's business: logged, never in flight.
    void record(const Entry &entry);

    QList<Entry> entries() const { return log; }
    quint64 total() const { return nextSerial; }
    // Requests of one function code touching `address` (-1: any).
    int count(quint8 function, int address = -1) const;
    bool overlapSeen() const { return overlaps > 0; }
    int overlapCount() const { return overlaps; }
    int maxInFlight() const { return maxBusy; }
    int inFlight() const { return open.size(); }
    // A reply is under way and due on the panel's ordinary time: a request
    // in flight that no Late fault holds back.
    bool replyDue() const;
    // Forgets the entries and the overlap record.
    void clear();

    static QString outcomeName(Outcome outcome);
    static QString describe(const Entry &entry);

signals:
    void requestReceived(const RequestLog::Entry &entry);
    void requestFinished(const RequestLog::Entry &entry);

private:
    quint64 append(Entry entry);
    // The entry's position in the log; -1 once it has left it.
    int indexOf(quint64 serial) const;
    Entry *find(quint64 serial);

    QElapsedTimer clock;
    QList<Entry> log;
    static constexpr int capacity = 100000;
    quint64 nextSerial = 0;
    QSet<quint64> open;
    int maxBusy = 0;
    int overlaps = 0;
};

Q_DECLARE_METATYPE(RequestLog::Entry)
