#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>

// A file of fixed-size records behind a one-byte header that holds the record
// size. Records are only appended, read by index and counted.
class SimpleFileDB : public QObject {
    Q_OBJECT
public:
    // What a header byte other than the expected record size does: the event
    // store cannot run on a foreign file and stops the program; one zone's
    // history is only refused, so that a remote history request cannot keep
    // the server in a restart loop.
    enum class OnHeaderMismatch { Fatal, Refuse };
    // Whether the file must survive a power cut. Appends never wait for the
    // disk; a synced file is on the disk from its creation on (its header
    // and its name in the directory; when reopened while the program runs,
    // from its owner's first sync on), and its owner syncs what it appends
    // through handle() off the writing thread (DurableSync), as the event
    // store does before the panel may forget an event. Histories need not
    // pay for it.
    enum class Durability { Written, Synced };

    explicit SimpleFileDB(QObject *parent = nullptr);
    ~SimpleFileDB() override;

    // Open only with its header in the file (and, when synced, on the disk):
    // a file whose header byte could not be written is closed again, so that
    // no record can land in it without one.
    bool openFile(const QString &path, int recordSize,
                  OnHeaderMismatch onMismatch = OnHeaderMismatch::Fatal,
                  Durability durability = Durability::Written);
    // Tries the last openFile again; a header of another record size is
    // refused then, never fatal: the program already runs without the file.
    // It runs on a thread that must not wait on the disk, so a synced file's
    // header and names are not synced here but left to takeFoldersToSync().
    bool reopen();
    // What a reopened synced file still needs on the disk before a record in
    // it counts as durable: its header, which the first sync of the file
    // carries, and its name and those of the folders made for it, in the
    // folders returned, which the owner's sync thread syncs after the file
    // (DurableSync). Handed over once; empty when all is on the disk.
    QStringList takeFoldersToSync();
    bool isOpen() const { return file.isOpen(); }
    // The open file's descriptor, -1 when closed.
    int handle() const { return file.handle(); }

    // The index the record received, or -1 when it could not be stored.
    int append(const QByteArray &data);
    bool writeRecord(int index, const QByteArray &data);
    // Why the last open or write failed; empty once one succeeds.
    QString failure() const { return lastFailure; }
    // A failed open or write is a critical line unless the owner says each
    // failure itself, folded into its own line (the event store does, once
    // per event, so a full disk cannot flood the journal).
    void setFailuresReported(bool reported) { reportFailures = reported; }

    // Short or empty at or beyond count.
    QByteArray record(int index);
    void readRecord(int index);

    void recount();

    int count = 0;

private:
    qint64 offsetOf(int index) const { return 1 + qint64(index) * recordSize; }
    static QStringList makeFolders(const QString &folder);
    bool openWithHeader(const QString &path, OnHeaderMismatch onMismatch);
    bool writeHeader();
    bool headerMatches();
    bool syncHeader();
    bool failOpen(const QString &why);
    void refuseHeader(const QString &path, OnHeaderMismatch onMismatch);
    void recoverFromFailedWrite();
    void syncFolder(const QString &folder);
    void report(const char *where, const QString &why);

    QFile file;
    Durability durability = Durability::Written;
    qint64 size = 0;
    quint8 recordSize = 0;
    int cachedIndex = -1;
    QByteArray cached;
    // A synced file's header written but not yet on the disk, and the
    // folders made for it whose names are not: kept over a failed open, so
    // that the open that succeeds syncs them or hands them over.
    bool headerUnsynced = false;
    QStringList unsyncedFolders;
    QString lastFailure;
    bool reportFailures = true;
};
