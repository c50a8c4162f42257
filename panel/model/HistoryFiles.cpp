/*
 * Opens per-zone ADC and counter history files on demand and caches each open file by zone number
 * in its own map. Both public getters share historyFile and differ only in map, path pattern and
 * record size.
 */
#include "panel/model/HistoryFiles.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"

#include <QFile>

HistoryFiles::HistoryFiles(QObject *parent) : QObject(parent) {}

SimpleFileDB *HistoryFiles::adcFile(quint16 nSh, bool create)
{
    return historyFile(adcFiles, Paths::adcHistory, AdcC2000PP::recordSize, nSh, create);
}

SimpleFileDB *HistoryFiles::counterFile(quint16 nSh, bool create)
{
    return historyFile(counterFiles, Paths::counterHistory, CounterC2000PP::recordSize, nSh,
                       create);
}

SimpleFileDB *HistoryFiles::historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                                        int recordSize, quint16 nSh, bool create)
{
    if (SimpleFileDB *open = files.value(nSh))
        return open;
    // The zone number is zero-padded to three digits, so zone 7 fills the pattern with 007.
    const QString path = baseDir() + QString::fromLatin1(pattern).arg(nSh, 3, 10, QLatin1Char('0'));
    if (!create && !QFile::exists(path))
        return nullptr;
    auto *file = new SimpleFileDB(this);
    // One zone's bad history must not stop the server: a remote history or
    // chart request could otherwise keep it in a restart loop.
    if (!file->openFile(path, recordSize, SimpleFileDB::OnHeaderMismatch::Refuse)) {
        delete file;
        return nullptr;
    }
    // A file is cached only after a successful open; a failed one was already deleted above.
    files.insert(nSh, file);
    return file;
}
