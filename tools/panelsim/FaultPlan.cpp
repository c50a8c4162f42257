/*
 * Matches Modbus requests against an ordered list of injected faults, and converts each fault kind
 * to and from a short lowercase name. Both take() and next() use find(), which returns the first
 * fault whose function, address and after conditions all hold. take() then counts that fault down,
 * removes it when its count reaches zero, and stores the request's range as previous, which the
 * after test of the following request reads. next() changes neither, so it shows what take() would
 * return.
 */
#include "tools/panelsim/FaultPlan.h"

#include "tools/panelsim/PanelEvent.h"

namespace {

struct KindName {
    FaultPlan::Kind kind;
    const char *name;
};

constexpr KindName kindNames[] = {
    {FaultPlan::Kind::Exception, "exception"},
    {FaultPlan::Kind::NoReply, "noreply"},
    {FaultPlan::Kind::DropConnection, "drop"},
    {FaultPlan::Kind::Late, "late"},
    {FaultPlan::Kind::Short, "short"},
    {FaultPlan::Kind::Duplicate, "duplicate"},
    {FaultPlan::Kind::EventCodeZero, "eventcode0"},
    {FaultPlan::Kind::EventTooShort, "eventshort"},
};

bool isEventFault(FaultPlan::Kind kind)
{
    return kind == FaultPlan::Kind::EventCodeZero || kind == FaultPlan::Kind::EventTooShort;
}

// A count of 0 or less still covers the start address, so touches(5, 5, 0) is true.
bool touches(int address, int start, int count)
{
    return address >= start && address < start + qMax(1, count);
}

} // namespace

QString FaultPlan::kindName(Kind kind)
{
    for (const KindName &entry : kindNames)
        if (entry.kind == kind)
            return QString::fromLatin1(entry.name);
    return QString();
}

std::optional<FaultPlan::Kind> FaultPlan::kindFromName(const QString &name)
{
    for (const KindName &entry : kindNames)
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0)
            return entry.kind;
    return std::nullopt;
}

void FaultPlan::add(const Fault &fault)
{
    faults.append(fault);
}

void FaultPlan::clear()
{
    faults.clear();
}

bool FaultPlan::matches(const Fault &fault, quint8 function, int address, int count) const
{
    if (fault.function != 0 && fault.function != function)
        return false;
    // previous.address stays -1 until take() has run once, so a fault with an after address never
    // matches the first request.
    if (fault.after >= 0 &&
        (previous.address < 0 || !touches(fault.after, previous.address, previous.count)))
        return false;
    if (isEventFault(fault.kind)) {
        // A broken record only makes sense where a record is read.
        if (function != 0x03 || !touches(PanelEvent::recordAddress, address, count))
            return false;
    }
    return fault.address < 0 || touches(fault.address, address, count);
}

int FaultPlan::find(quint8 function, int address, int count) const
{
    for (int i = 0; i < faults.size(); ++i) {
        if (matches(faults[i], function, address, count))
            return i;
    }
    return -1;
}

std::optional<FaultPlan::Fault> FaultPlan::take(quint8 function, int address, int count)
{
    std::optional<Fault> found;
    const int i = find(function, address, count);
    if (i >= 0) {
        found = faults[i];
        // A times of 0 or less is never decremented, so the fault stays in the plan; a times of 1
        // is removed after this use.
        if (found->times > 0 && --faults[i].times == 0)
            faults.removeAt(i);
    }
    // Stored whether or not a fault matched, so the after test always sees the request just
    // before.
    previous = {address, count};
    return found;
}

std::optional<FaultPlan::Fault> FaultPlan::next(quint8 function, int address, int count) const
{
    const int i = find(function, address, count);
    return i < 0 ? std::nullopt : std::optional<Fault>(faults[i]);
}
