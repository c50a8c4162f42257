/*
 * Builds the journal messages of one channel command from the lines a LogFile keeps in memory.
 * Each message starts with the command code and a sub-command byte, and indices go out as qint32.
 */
#include "config/JournalLines.h"

#include "core/LogFile.h"
#include "core/WireMessage.h"

QByteArray JournalLines::count(quint8 code, quint8 countSub, const LogFile &journal)
{
    return WireMessage::build(code, qint8(countSub), qint32(journal.lines().size()));
}

bool JournalLines::answer(QDataStream &in, QDataStream &out, quint8 code, quint8 linesSub,
                          const LogFile &journal)
{
    qint32 first = 0;
    quint8 n = 0;
    in >> first >> n;
    if (!WireMessage::complete(in))
        return false;
    const QStringList lines = journal.lines();
    out << qint8(code) << qint8(linesSub);
    // 64 bits: first + n must not wrap near the top of the index range.
    const qint64 end = qMin<qint64>(qint64(first) + n, lines.size());
    for (qint64 i = first; i < end; ++i)
        out << qint32(i) << (i < 0 ? QString() : lines.at(int(i)));
    return true;
}

QByteArray JournalLines::write(quint8 code, quint8 lineSub, LogFile &journal, const QString &text)
{
    // The index is taken before the write, so it is the position the new line should occupy.
    const int index = journal.lines().size();
    journal.write(text, true);
    return WireMessage::build(code, qint8(lineSub), qint32(index), journal.lines().value(index));
}
