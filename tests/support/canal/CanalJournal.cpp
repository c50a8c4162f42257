/*
 * Reads a journal file from the log directory afresh on each call, giving an empty list when it
 * cannot be opened, and strips each line up to the first "] ", so "[stamp] opened" becomes
 * "opened"; count() matches whole lines, countStarting() prefixes.
 */
#include "tests/support/canal/CanalJournal.h"

#include "core/Logging.h"

#include <QFile>

QStringList CanalJournal::lines() const
{
    QFile file(Logging::logDirectory() + '/' + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
        lines.append(line.mid(line.indexOf("] ") + 2));
    return lines;
}

int CanalJournal::count(const QString &text) const
{
    return lines().count(text);
}

int CanalJournal::countStarting(const QString &start) const
{
    int count = 0;
    for (const QString &line : lines())
        count += line.startsWith(start) ? 1 : 0;
    return count;
}
