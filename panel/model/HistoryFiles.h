#pragma once

#include "core/SimpleFileDB.h"

#include <QMap>
#include <QObject>

// The zones' ADC and counter histories, each file opened on first use and
// kept open as a Qt child of this object.
class HistoryFiles : public QObject {
    Q_OBJECT
public:
    explicit HistoryFiles(QObject *parent = nullptr);

    // Readers pass create = false so that reading never creates a file; a
    // file that cannot be opened is tried again at the next call.
    SimpleFileDB *adcFile(quint16 nSh, bool create);
    SimpleFileDB *counterFile(quint16 nSh, bool create);

private:
    SimpleFileDB *historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                              int recordSize, quint16 nSh, bool create);

    QMap<quint16, SimpleFileDB *> adcFiles;
    QMap<quint16, SimpleFileDB *> counterFiles;
};
