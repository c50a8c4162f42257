#pragma once

#include "SimpleFileDB.h"

#include <QMap>
#include <QObject>

// The composition root: owns and wires every device, channel and front of
// the worker thread. Members are declared in their construction order; they
// are destroyed in reverse.
class OrvikConfig : public QObject {
    Q_OBJECT
public:
    explicit OrvikConfig(QObject *parent = nullptr);
    ~OrvikConfig() override;

    // A zone's history files, opened on first use and kept open. Readers
    // pass create = false so that reading never creates a file.
    SimpleFileDB *adcFile(quint16 nSh, bool create);
    SimpleFileDB *counterFile(quint16 nSh, bool create);

    SimpleFileDB eventStore;

private:
    SimpleFileDB *historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                              int recordSize, quint16 nSh, bool create);

    // Zone to open history file; the files are Qt children of the root.
    QMap<quint16, SimpleFileDB *> adcFiles;
    QMap<quint16, SimpleFileDB *> counterFiles;
};
