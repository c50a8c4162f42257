/*
 * Opens the event store while the root is built and opens each zone's history file on first use. A
 * history file is cached per zone, so it is opened once. A failed open caches nothing, so the next
 * call tries again.
 */
#include "OrvikConfig.h"

#include "AdcC2000PP.h"
#include "AppGlobals.h"
#include "CounterC2000PP.h"
#include "EventC2000PP.h"
#include "Paths.h"

#include <QFile>

OrvikConfig::OrvikConfig(QObject *parent) : QObject(parent)
{
    // A header of another record size stops the program here, rather than letting it run on a
    // foreign event store.
    eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                        SimpleFileDB::OnHeaderMismatch::Fatal);
}

OrvikConfig::~OrvikConfig() = default;

SimpleFileDB *OrvikConfig::adcFile(quint16 nSh, bool create)
{
    return historyFile(adcFiles, Paths::adcHistory, AdcC2000PP::recordSize, nSh, create);
}

SimpleFileDB *OrvikConfig::counterFile(quint16 nSh, bool create)
{
    return historyFile(counterFiles, Paths::counterHistory, CounterC2000PP::recordSize, nSh,
                       create);
}

SimpleFileDB *OrvikConfig::historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                                       int recordSize, quint16 nSh, bool create)
{
    if (SimpleFileDB *open = files.value(nSh))
        return open;
    const QString path = baseDir() + QString::fromLatin1(pattern).arg(nSh, 3, 10, QLatin1Char('0'));
    // Without create, a missing file yields nullptr instead of a new empty file, which openFile
    // would make along with its folders and header byte.
    if (!create && !QFile::exists(path))
        return nullptr;
    auto *file = new SimpleFileDB(this);
    // One zone's bad history must not stop the server: a remote history or
    // chart request could otherwise keep it in a restart loop.
    if (!file->openFile(path, recordSize, SimpleFileDB::OnHeaderMismatch::Refuse)) {
        delete file;
        return nullptr;
    }
    files.insert(nSh, file);
    return file;
}
