#pragma once

#include <QByteArray>
#include <QDataStream>

class LogFile;

// What a configuration client reads of a journal that keeps its lines in
// memory: their count, and a run of them by index.
class JournalLines {
public:
    // (code, countSub, qint32 count).
    static QByteArray count(quint8 code, quint8 countSub, const LogFile &journal);
    // Reads the request's qint32 first and byte n, and writes (code,
    // linesSub, then qint32 i and line i for every i from first while
    // i < first + n and i < count; an index below 0 gets an empty text).
    // False for a request of another shape.
    static bool answer(QDataStream &in, QDataStream &out, quint8 code, quint8 linesSub,
                       const LogFile &journal);
};
