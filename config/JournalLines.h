#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>

class LogFile;

// What a configuration client is shown of a journal that keeps its lines in
// memory: their count, a run of them by index, and each line as it is
// written.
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
    // Writes one stamped line and gives the message that announces it:
    // (code, lineSub, qint32 index, QString line), the index being the count
    // of lines kept before it and the line the one stored there, empty when
    // the journal keeps none.
    static QByteArray write(quint8 code, quint8 lineSub, LogFile &journal, const QString &text);
};
