#pragma once

#include <QMetaType>
#include <QVector>

// What would become of a command of an OPC UA client for each zone,
// partition and relay, as the program stands now: the server thread answers
// a call from it at once, without asking the worker thread, which keeps the
// last word (it filters again). A number never set is unavailable, so a
// server answers no command as taken before it is told.
class OpcUaCommandScope {
public:
    enum class Verdict : quint8 {
        // The panel link cannot take commands now.
        Unavailable,
        Taken,
        // The settings keep the number away from OPC UA control.
        Denied,
        // The panel has no such number.
        OutOfRange,
    };

    Verdict zone(quint16 nSh) const { return verdictOf(zones, nSh); }
    Verdict part(quint8 nPart) const { return verdictOf(parts, nPart); }
    Verdict relay(quint8 nRl) const { return verdictOf(relays, nRl); }
    void setZone(quint16 nSh, Verdict verdict) { set(zones, nSh, verdict); }
    void setPart(quint8 nPart, Verdict verdict) { set(parts, nPart, verdict); }
    void setRelay(quint8 nRl, Verdict verdict) { set(relays, nRl, verdict); }

private:
    static Verdict verdictOf(const QVector<Verdict> &verdicts, int number);
    static void set(QVector<Verdict> &verdicts, int number, Verdict verdict);

    // By number.
    QVector<Verdict> zones;
    QVector<Verdict> parts;
    QVector<Verdict> relays;
};

Q_DECLARE_METATYPE(OpcUaCommandScope)
