/*
 * Keeps a bounded list of entries in serial order, the set of serials still in flight, and overlap
 * figures. begin() opens an entry, finish() closes it at most once, and record() adds one that
 * never goes in flight. Each emits the entry through the signals. Serials rise by one for each
 * appended entry, which lets indexOf() find an entry by subtraction.
 */
#include "tools/panelsim/RequestLog.h"

RequestLog::RequestLog(QObject *parent) : QObject(parent)
{
    // The entries cross threads when the simulator runs in one of its own.
    qRegisterMetaType<RequestLog::Entry>();
    // All nanosecond times are measured from construction.
    clock.start();
}

quint64 RequestLog::begin(const Entry &entry)
{
    Entry added = entry;
    added.outcome = Outcome::Pending;
    // The interface answers one request at a time: anything that arrives
    // before the previous reply went out collides with it.
    added.overlapped = !open.isEmpty();
    if (added.overlapped)
        ++overlaps;
    const quint64 serial = append(added);
    open.insert(serial);
    // maxBusy is the peak size of the in-flight set.
    maxBusy = qMax(maxBusy, open.size());
    emit requestReceived(log.last());
    return serial;
}

quint64 RequestLog::append(Entry entry)
{
    entry.serial = nextSerial++;
    log.append(entry);
    // The oldest entry is dropped. If it was still in flight, its serial stays open until
    // finish(), which then finds no entry and emits nothing.
    if (log.size() > capacity)
        log.removeFirst();
    return entry.serial;
}

void RequestLog::finish(quint64 serial, Outcome outcome, quint8 exceptionCode)
{
    // A second finish, or a serial that was never begun, is ignored.
    if (!open.remove(serial))
        return;
    Entry *entry = find(serial);
    if (!entry)
        return;
    entry->outcome = outcome;
    entry->exceptionCode = exceptionCode;
    // Silent and Dropped outcomes keep repliedNs at -1.
    if (outcome == Outcome::Answered || outcome == Outcome::Exception ||
        outcome == Outcome::Invalid)
        entry->repliedNs = nowNs();
    emit requestFinished(*entry);
}

bool RequestLog::replyDue() const
{
    for (const quint64 serial : open) {
        const int index = indexOf(serial);
        // Late requests, and open requests that already left the log, do not count as due.
        if (index >= 0 && log.at(index).fault != FaultPlan::Kind::Late)
            return true;
    }
    return false;
}

void RequestLog::record(const Entry &entry)
{
    // The outcome already in the entry is kept; neither the in-flight set nor the overlap count is
    // touched.
    append(entry);
    emit requestReceived(log.last());
    emit requestFinished(log.last());
}

void RequestLog::markFault(quint64 serial, FaultPlan::Kind kind)
{
    if (Entry *entry = find(serial))
        entry->fault = kind;
}

int RequestLog::indexOf(quint64 serial) const
{
    // Serials grow along the log, so the position follows from the first one.
    if (log.isEmpty() || serial < log.first().serial)
        return -1;
    const quint64 index = serial - log.first().serial;
    return index < quint64(log.size()) ? int(index) : -1;
}

RequestLog::Entry *RequestLog::find(quint64 serial)
{
    const int index = indexOf(serial);
    return index < 0 ? nullptr : &log[index];
}

int RequestLog::count(quint8 function, int address) const
{
    int n = 0;
    for (const Entry &e : log) {
        if (e.function != function)
            continue;
        // An entry covers address..address+count-1, with at least its own address when count is 0;
        // address 10 with count 3 matches 10, 11 and 12.
        if (address < 0 || (address >= e.address && address < e.address + qMax(1, e.count)))
            ++n;
    }
    return n;
}

void RequestLog::clear()
{
    log.clear();
    overlaps = 0;
    // Serials keep counting, and requests still in flight survive the clear, so maxBusy restarts
    // from their number.
    maxBusy = open.size();
}

QString RequestLog::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pending:
        return QStringLiteral("pending");
    case Outcome::Answered:
        return QStringLiteral("answered");
    case Outcome::Exception:
        return QStringLiteral("exception");
    case Outcome::Silent:
        return QStringLiteral("silent");
    case Outcome::Dropped:
        return QStringLiteral("dropped");
    case Outcome::OtherUnit:
        return QStringLiteral("other-unit");
    case Outcome::Invalid:
        return QStringLiteral("invalid");
    }
    return QString();
}

QString RequestLog::describe(const Entry &entry)
{
    QStringList values;
    for (quint16 v : entry.values)
        values << QString::number(v);
    // Times are shown in microseconds, truncated.
    QString text = QStringLiteral("#%1 t=%2us %3 unit=%4 fn=%5 addr=%6 count=%7")
                       .arg(entry.serial)
                       .arg(entry.receivedNs / 1000)
                       .arg(entry.transport)
                       .arg(entry.unit)
                       .arg(entry.function)
                       .arg(entry.address)
                       .arg(entry.count);
    if (!values.isEmpty())
        text += QStringLiteral(" values=") + values.join(',');
    text += QStringLiteral(" -> ") + outcomeName(entry.outcome);
    if (entry.exceptionCode != 0)
        text += QStringLiteral(" code=%1").arg(entry.exceptionCode);
    if (entry.repliedNs >= 0)
        text += QStringLiteral(" after=%1us").arg((entry.repliedNs - entry.receivedNs) / 1000);
    if (entry.fault)
        text += QStringLiteral(" fault=") + FaultPlan::kindName(*entry.fault);
    if (entry.overlapped)
        text += QStringLiteral(" OVERLAP");
    return text;
}
