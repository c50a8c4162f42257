#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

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
    // When an appended record counts as stored: once written (it may still
    // sit in the page cache), or once on the disk. The event store syncs:
    // the panel forgets an event once it is acknowledged, and a power cut
    // must not take the only copy with it. Histories need not pay for it.
    enum class Durability { Written, Synced };

    explicit SimpleFileDB(QObject *parent = nullptr);
    ~SimpleFileDB() override;

    bool openFile(const QString &path, int recordSize,
                  OnHeaderMismatch onMismatch = OnHeaderMismatch::Fatal,
                  Durability durability = Durability::Written);
    bool isOpen() const { return file.isOpen(); }

    // The index the record received, or -1 when it could not be stored.
    int append(const QByteArray &data);
    bool writeRecord(int index, const QByteArray &data);

    // Short or empty at or beyond count.
    QByteArray record(int index);
    void readRecord(int index);

    void recount();

    int count = 0;

private:
    qint64 offsetOf(int index) const { return 1 + qint64(index) * recordSize; }
    bool createHeader();
    void refuseHeader(const QString &path, OnHeaderMismatch onMismatch);
    void recoverFromFailedWrite();
    void syncData(const char *function);
    void syncDirectory();

    QFile file;
    Durability durability = Durability::Written;
    qint64 size = 0;
    quint8 recordSize = 0;
    int cachedIndex = -1;
    QByteArray cached;
};
