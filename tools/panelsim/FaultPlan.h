#pragma once

#include <QList>
#include <QString>

#include <optional>

// Faults to inject into the panel's answers. A fault matches a request by
// function code (0: any), by address (-1: any; else the request's register
// range must contain it) and, when asked, only right after a request whose
// range contains another address (the request that follows an event record
// read, say), and lasts for a number of matching requests (once, N times,
// or always). Faults are tried in the order they were added; the first one
// that matches is used up by one.
//
// What each kind does to the answer:
// - Exception: the request is refused with `exceptionCode`; nothing is done.
// - NoReply: nothing is done and nothing is sent, so the client times out.
// - DropConnection: nothing is done; a TCP connection is closed, serial and
//   UDP stay silent as for NoReply.
// - Late: the request is carried out and answered `delayMs` later.
// - Short: carried out; the reply carries only its first `keep` values (0
//   included) with a matching byte count, or, with `keep` below 0, lacks its
//   last value (one register, or one byte of bits); a write's echo is cut by
//   two bytes.
// - Duplicate: carried out and answered twice.
// - EventCodeZero, EventTooShort: only for the event record at 46264; the
//   record goes out with its code byte 0, or as one register only.
class FaultPlan {
public:
    enum class Kind {
        Exception,
        NoReply,
        DropConnection,
        Late,
        Short,
        Duplicate,
        EventCodeZero,
        EventTooShort,
    };

    struct Fault {
        Kind kind = Kind::NoReply;
        quint8 exceptionCode = 4;
        int delayMs = 0;
        quint8 function = 0;
        int address = -1;
        // 0 or less: always.
        int times = 1;
        // Short: the values the reply keeps; below 0, one fewer than asked.
        int keep = -1;
        // -1: any request; else only the one right after a request whose
        // range contains this address.
        int after = -1;
    };

    static QString kindName(Kind kind);
    static std::optional<Kind> kindFromName(const QString &name);

    void add(const Fault &fault);
    void clear();
    const QList<Fault> &pending() const { return faults; }

    // The fault for this request, used up by one; none when nothing matches.
    std::optional<Fault> take(quint8 function, int address, int count);
    // The fault this request would meet if it came next, left in the plan.
    std::optional<Fault> next(quint8 function, int address, int count) const;

private:
    struct Range {
        int address = -1;
        int count = 0;
    };

    bool matches(const Fault &fault, quint8 function, int address, int count) const;
    // The position of the first fault that matches; -1 for none.
    int find(quint8 function, int address, int count) const;

    QList<Fault> faults;
    // The request before the one being matched; none at first.
    Range previous;
};
